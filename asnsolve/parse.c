/* The reader: the "p asn" text on standard input becomes the graph arrays.
 *
 * Input is taken in large blocks and cut into reads of at most 98 characters
 * ending at a newline, each scanned as a C string: the same lines, fields and
 * acceptance rules as reading with fgets into a 99-byte buffer and sscanf,
 * without a system call or a library scan per line.
 */
#include "asnsolve.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

uint32_t n, m;
lhs_node *head_lhs_node, *tail_lhs_node;
rhs_node *head_rhs_node, *tail_rhs_node;
lr_arc *head_lr_arc, *tail_lr_arc;

const char *banner = "==========================================================================";

const char *err_messages[] = {
    "Can't read from the input file.",
    "Not a correct assignment problem line.",
    "Error reading a node descriptor from the input.",
    "Error reading an arc descriptor from the input.",
    "Unknown line type in the input",
    "Inconsistent number of arcs in the input.",
    "Parsing noncontiguous node ID numbers not implemented.",
    "Can't obtain enough memory to solve this problem.",
    "Node descriptor after the first arc descriptor in the input.",
    "More node descriptors than nodes in the problem line.",
};

void parse_error(int code)
{
  printf("Error while parsing the input: %s \n", err_messages[code % 1000 - 1]);
  exit(1);
}

/* ---- reads ---- */

enum { read_max = 98, block_size = 1 << 20 };

typedef struct {
  char *buf;          /* block_size + 1 bytes: room for the terminator of the last read */
  size_t pos, lim;
  int eof;
} reader;

static void refill(reader *r)
{
  size_t rest = r->lim - r->pos;
  memmove(r->buf, r->buf + r->pos, rest);
  r->pos = 0;
  r->lim = rest;
  while (!r->eof && r->lim <= read_max) {
    ssize_t got = read(0, r->buf + r->lim, block_size - r->lim);
    if (got > 0)
      r->lim += (size_t)got;
    else if (got == 0 || errno != EINTR)
      r->eof = 1;
  }
}

/* The next read, terminated in place; *saved keeps the byte the terminator
 * covers, to be put back by release_read. */
static char *next_read(reader *r, char *saved)
{
  if (r->lim - r->pos <= read_max && !r->eof)
    refill(r);
  size_t avail = r->lim - r->pos;
  if (avail == 0)
    return NULL;
  if (avail > read_max)
    avail = read_max;
  char *s = r->buf + r->pos;
  char *nl = memchr(s, '\n', avail);
  size_t len = nl ? (size_t)(nl - s) + 1 : avail;
  r->pos += len;
  *saved = s[len];
  s[len] = '\0';
  return s;
}

static void release_read(reader *r, char saved)
{
  r->buf[r->pos] = saved;
}

/* ---- fields, as the scanf conversions read them ---- */

static int is_space(char c)
{
  return c == ' ' || (c >= '\t' && c <= '\r');
}

static int is_digit(char c)
{
  return (unsigned char)(c - '0') <= 9;
}

/* "%ld": optional sign and decimal digits after white space, saturated to the
 * 64-bit range.  Returns the end of the field, or null when there is none. */
static const char *scan_long(const char *p, int64_t *v)
{
  const uint64_t cap = (uint64_t)1 << 63;
  while (is_space(*p))
    p++;
  int neg = *p == '-';
  if (*p == '-' || *p == '+')
    p++;
  if (!is_digit(*p))
    return NULL;
  uint64_t a = 0;
  do {
    a = a > cap / 10 ? cap + 1 : a * 10 + (uint64_t)(*p - '0');
    if (a > cap)
      a = cap + 1;
    p++;
  } while (is_digit(*p));
  if (neg)
    *v = a >= cap ? INT64_MIN : -(int64_t)a;
  else
    *v = a >= cap ? INT64_MAX : (int64_t)a;
  return p;
}

/* "%d": the "%ld" value cut to its low 32 bits. */
static const char *scan_int(const char *p, int32_t *v)
{
  int64_t x;
  p = scan_long(p, &x);
  if (p)
    *v = (int32_t)(uint32_t)(uint64_t)x;
  return p;
}

/* "%c%3s%d%d" yielding all four items, with "p" and "asn". */
static int scan_problem_line(const char *p, int32_t *nodes, int32_t *arcs)
{
  if (*p++ != 'p')
    return 0;
  while (is_space(*p))
    p++;
  char word[4];
  int len = 0;
  while (len < 3 && *p && !is_space(*p))
    word[len++] = *p++;
  word[len] = '\0';
  if (len == 0 || strcmp(word, "asn") != 0)
    return 0;
  return (p = scan_int(p, nodes)) && scan_int(p, arcs);
}

/* ---- the graph ---- */

/* While reading, each arc record holds its ends, its cost and its place
 * within its left-hand node's group; no separate arc list is kept. */
typedef struct {
  uint32_t lhs, rhs;      /* 0-based */
  int32_t cost;
  uint32_t rank;          /* then: the record's final position */
} arc_entry;

typedef union {
  lr_arc arc;
  arc_entry entry;
} arc_slot;

_Static_assert(sizeof(arc_entry) == sizeof(lr_arc), "an arc entry must fit an arc record");

typedef struct {
  uint32_t k;             /* node lines before the first arc line: the tail side */
  uint32_t lhs_n, rhs_n;
  int swapped;
  arc_slot *slots;
  uint32_t *counter;      /* arcs per left-hand node */
} layout;

static void allocate(layout *g, uint32_t k)
{
  g->k = k;
  g->swapped = k > n - k;
  g->lhs_n = g->swapped ? n - k : k;
  g->rhs_n = n - g->lhs_n;
  g->slots = malloc(((size_t)m + 1) * sizeof(arc_slot));
  head_lhs_node = malloc(((size_t)g->lhs_n + 1) * sizeof(lhs_node));
  head_rhs_node = malloc(((size_t)g->rhs_n + 1) * sizeof(rhs_node));
  g->counter = calloc((size_t)g->lhs_n + 1, sizeof(uint32_t));
  if (!g->slots || !head_lhs_node || !head_rhs_node || !g->counter)
    parse_error(1008);
  head_lr_arc = &g->slots[0].arc;
  tail_lr_arc = head_lr_arc + m;
  tail_lhs_node = head_lhs_node + g->lhs_n;
  tail_rhs_node = head_rhs_node + g->rhs_n;
  printf("%s\n", banner);
}

static void read_arc(layout *g, const char *p, uint32_t count, uint32_t *largest)
{
  int32_t tail, head;
  int64_t cost;
  if (!(p = scan_int(p + 1, &tail)) || !(p = scan_int(p, &head)) || !scan_long(p, &cost))
    parse_error(1004);
  uint32_t to = (uint32_t)head - g->k;
  uint32_t lhs = g->swapped ? to : (uint32_t)tail;
  uint32_t rhs = g->swapped ? (uint32_t)tail : to;
  if (lhs - 1 >= g->lhs_n || rhs - 1 >= g->rhs_n || cost < INT32_MIN || cost > INT32_MAX)
    parse_error(1004);
  if (count > m)
    parse_error(1006);
  uint32_t mag = cost < 0 ? 0u - (uint32_t)cost : (uint32_t)cost;
  if (mag > *largest)
    *largest = mag;
  arc_entry *e = &g->slots[count - 1].entry;
  e->lhs = lhs - 1;
  e->rhs = rhs - 1;
  e->cost = (int32_t)cost;
  e->rank = g->counter[lhs - 1]++;
}

/* Groups the arcs by left-hand node in place, keeping input order inside a
 * group: every record moves straight to its final position. */
static void lay_out(layout *g)
{
  uint32_t cursor = 0;
  for (uint32_t i = 0; i < g->lhs_n; i++) {
    lhs_node *v = head_lhs_node + i;
    v->flags = g->counter[i] <= NUM_BEST ? few_arcs : 0;
    v->priced_out = v->first_in = head_lr_arc + cursor;
    v->matched = NULL;
    uint32_t c = g->counter[i];
    g->counter[i] = cursor;
    cursor += c;
  }
  tail_lhs_node->flags = 0;
  tail_lhs_node->priced_out = tail_lhs_node->first_in = head_lr_arc + cursor;
  tail_lhs_node->matched = NULL;
  for (rhs_node *w = head_rhs_node; w != tail_rhs_node; w++) {
    w->flags = priced_in;
    w->matched = NULL;
    w->price = 0.0;
  }
  arc_slot *s = g->slots;
  for (uint32_t i = 0; i < m; i++)
    s[i].entry.rank += g->counter[s[i].entry.lhs];
  for (uint32_t i = 0; i < m; i++)
    while (s[i].entry.rank != i) {
      arc_entry e = s[s[i].entry.rank].entry;
      s[s[i].entry.rank].entry = s[i].entry;
      s[i].entry = e;
    }
  for (uint32_t i = 0; i < m; i++) {
    arc_entry e = s[i].entry;
    s[i].arc.head = head_rhs_node + e.rhs;
    s[i].arc.cost = (double)e.cost;
  }
}

uint32_t parse(void)
{
  reader r = {malloc(block_size + 1), 0, 0, 0};
  if (!r.buf)
    parse_error(1008);
  char saved;
  char *s;
  for (;;) {
    if (!(s = next_read(&r, &saved)))
      parse_error(1001);
    if (*s != 'c')
      break;
    release_read(&r, saved);
  }
  int32_t nodes, arcs;
  if (!scan_problem_line(s, &nodes, &arcs) || nodes < 0 || arcs < 0)
    parse_error(1002);
  release_read(&r, saved);
  n = (uint32_t)nodes;
  m = (uint32_t)arcs;

  layout g = {0};
  int allocated = 0;
  uint32_t node_lines = 0, arc_lines = 0, largest = 0;
  while ((s = next_read(&r, &saved))) {
    switch (*s) {
    case 'c':
    case '\n':
    case '\0':
      break;
    case 'n': {
      int32_t id;
      if (allocated)
        parse_error(1009);
      if (!scan_int(s + 1, &id))
        parse_error(1003);
      if (++node_lines > n)
        parse_error(1010);
      if ((uint32_t)id != node_lines)
        parse_error(1007);
      break;
    }
    case 'a':
      if (!allocated) {
        allocate(&g, node_lines);
        allocated = 1;
      }
      read_arc(&g, s, ++arc_lines, &largest);
      break;
    default:
      parse_error(1005);
    }
    release_read(&r, saved);
  }
  free(r.buf);
  if (arc_lines != m)
    parse_error(1006);
  if (!allocated)
    allocate(&g, node_lines);
  lay_out(&g);
  free(g.counter);
  return largest;
}
