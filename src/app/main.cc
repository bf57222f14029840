// velto: a simple wiki server. All of the start-up logic lives in app/cli.cc and app/startup.cc.
#include <malloc.h>

#include <iostream>

#include "app/cli.h"
#include "app/startup.h"

int main(int argc, char** argv) {
  // Blocks of 1 MiB and more (the texts, files and replies of big pages) come from the system
  // and go back to it when freed. Left to itself the allocator raises this bound to the largest
  // block freed so far, after which a big page's buffers stay in the heap of each thread that
  // once handled one.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Free memory at the top of a thread's heap is handed back only past 4 MiB. With the default
  // (128 KiB) nearly every page view gave back and took again the few hundred KiB it had used,
  // and each return (madvise) stopped every core running a thread of the process to flush its
  // address cache: a sixth of the processor time of page views under load.
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
  velto::app::Prepare();
  return velto::app::RunCli(argc, argv, std::cout, std::cerr);
}
