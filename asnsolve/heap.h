/* The solver's binary heap: entries of a key and an item (an index of the
 * user's), the least key at the top, ties in no set order.  Where the user
 * needs an item's entry, place (when not null) receives it at
 * place[item * stride] whenever the entry moves.  The functions are inline:
 * the heaps sit in the inner loops of their searches.
 */
#ifndef ASNSOLVE_HEAP_H
#define ASNSOLVE_HEAP_H

#include <stdint.h>
#include <string.h>

typedef struct heap_entry {
  int64_t key;
  uint32_t item;
} heap_entry;

typedef struct heap {
  heap_entry *at; /* the entries, room for every item */
  uint32_t n;
  uint32_t *place;
  uint32_t stride;
} heap;

static inline void heap_set(heap *h, uint32_t i, heap_entry e)
{
  h->at[i] = e;
  if (h->place)
    h->place[(size_t)e.item * h->stride] = i;
}

/* Moves entry i up to its place, after its key fell. */
static inline void heap_up(heap *h, uint32_t i)
{
  heap_entry e = h->at[i];
  for (; i > 0 && h->at[(i - 1) / 2].key > e.key; i = (i - 1) / 2)
    heap_set(h, i, h->at[(i - 1) / 2]);
  heap_set(h, i, e);
}

/* Moves entry i down to its place, after its key rose. */
static inline void heap_down(heap *h, uint32_t i)
{
  heap_entry e = h->at[i];
  for (;;) {
    uint32_t c = 2 * i + 1;
    if (c >= h->n)
      break;
    if (c + 1 < h->n && h->at[c + 1].key < h->at[c].key)
      c++;
    if (!(h->at[c].key < e.key))
      break;
    heap_set(h, i, h->at[c]);
    i = c;
  }
  heap_set(h, i, e);
}

static inline void heap_push(heap *h, uint32_t item, int64_t key)
{
  h->at[h->n] = (heap_entry){key, item};
  heap_up(h, h->n++);
}

/* Gives entry i the lower key. */
static inline void heap_lower(heap *h, uint32_t i, int64_t key)
{
  h->at[i].key = key;
  heap_up(h, i);
}

/* Takes entry i out, the last entry taking its place. */
static inline void heap_remove(heap *h, uint32_t i)
{
  heap_entry last = h->at[--h->n];
  if (i == h->n)
    return;
  h->at[i] = last;
  if (i > 0 && h->at[(i - 1) / 2].key > last.key)
    heap_up(h, i);
  else
    heap_down(h, i);
}

/* The order of doubles as keys, greatest first: a heap of these keys has
 * the greatest double at its top.  Equal doubles (but 0 and -0) get equal
 * keys. */
static inline int64_t key_greatest_first(double x)
{
  int64_t bits;
  memcpy(&bits, &x, sizeof bits);
  return ~(bits >= 0 ? bits : bits ^ INT64_MAX);
}

#endif
