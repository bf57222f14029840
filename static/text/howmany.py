# Counts the alliterative adjective-animal page names that the two word lists allow.
import collections

with open("adjectives") as f:
    adjectives = [w.strip() for w in f.read().split("\n")[:-1]]
with open("animals") as f:
    animals = [w.strip() for w in f.read().split(",")[:-1]]

by_letter = collections.defaultdict(lambda: [0, 0])
for word in adjectives:
    by_letter[word[0].lower()][0] += 1
for word in animals:
    by_letter[word[0].lower()][1] += 1

total = 0
for letter in sorted(by_letter):
    adj, ani = by_letter[letter]
    print(letter, adj, ani, adj * ani)
    total += adj * ani
print("total pairs:", total)
