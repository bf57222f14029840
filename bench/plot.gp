# The plot of a `make bench` run (bench/run_all draws it): for each workload, requests per second
# (left) and the 99th-percentile latency (right) of velto beside nginx serving the same bytes,
# and beside TiddlyWiki and DokuWiki where they were measured; both axes logarithmic.
#
#   gnuplot -e "data='plot.dat'; workloads=N; stamp='...'; out='performance.svg'" bench/plot.gp
#
# data: tab-separated rows "workload number, system number (0 velto, 1 nginx, 2 TiddlyWiki,
# 3 DokuWiki), requests/s, p99 in microseconds, workload name, place of the bar in its row
# (0 in the middle)", workloads numbered from 0.
height = 170 + workloads * 34
set terminal svg size 1400, height dynamic font "sans,12" background "white"
set output out
set datafile separator "\t"
set datafile missing "?"
set style fill solid 0.9 border -1
set grid xtics mxtics lc rgb "#dddddd"
set logscale x
set yrange [workloads - 0.5 : -0.5]
set ytics scale 0 font "sans,11"
set key at screen 0.6, screen 1 - 30.0 / height center top horizontal
set tmargin 5
set bmargin 4

systems = "velto nginx TiddlyWiki DokuWiki"
color(s) = s == 0 ? 0x1f77b4 : s == 1 ? 0x9a9a9a : s == 2 ? 0xd62728 : 0x2ca02c
h = 0.2
y(s) = column(1) + column(6) * h

set multiplot title "velto beside nginx (the same bytes as a static file) and other wikis, ".stamp

set lmargin at screen 0.27
set rmargin at screen 0.62
set xlabel "requests per second (more is better)"
set format x "10^{%T}"
plot for [s=0:3] data using (column(2) == s ? column(3) : NaN):(y(s)):(1):(column(3)):(y(s) - h / 2):(y(s) + h / 2) \
       with boxxyerror lc rgb color(s) title word(systems, s + 1), \
     data using (NaN):1:ytic(5) notitle

set lmargin at screen 0.64
set rmargin at screen 0.98
set xlabel "p99 latency in ms (less is better)"
set format x "%g"
set format y ""
set xrange [0.05:*]
plot for [s=0:3] data using (column(2) == s ? column(4) / 1000 : NaN):(y(s)):(0.05):(column(4) / 1000):(y(s) - h / 2):(y(s) + h / 2) \
       with boxxyerror lc rgb color(s) notitle

unset multiplot
