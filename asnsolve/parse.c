/* The reader: the "p asn" text on standard input (or another file
 * descriptor) becomes the graph arrays.
 *
 * Input is taken in large blocks and cut into reads of at most 98 characters
 * ending at a newline, each scanned as a C string: the same lines, fields and
 * acceptance rules as reading with fgets into a 99-byte buffer and sscanf,
 * without a system call or a library scan per line.
 */
#include "solver.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int input_error, banner_due;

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

/* The report prints the message (err_messages[code % 1000 - 1]). */
void parse_error(int code)
{
  input_error = code;
  fail(asn_bad_input);
}

/* ---- reads ---- */

/* Every page of the block that a read touches stays in the peak memory
 * (1 MiB was some 24 bytes an arc on 25000 arcs); 64 KiB still takes a
 * large file in few system calls. */
enum { read_max = 98, block_size = 1 << 16 };

typedef struct {
  char *buf; /* block_size + 1 bytes: room for the terminator of the last read */
  size_t pos, lim;
  int eof;
  int fd;
} reader;

/* The byte after the input taken in is a NUL, which ends every field
 * that read_plain_arcs scans. */
static void refill(reader *r)
{
  size_t rest = r->lim - r->pos;
  memmove(r->buf, r->buf + r->pos, rest);
  r->pos = 0;
  r->lim = rest;
  while (!r->eof && r->lim <= read_max) {
    ssize_t got = read(r->fd, r->buf + r->lim, block_size - r->lim);
    if (got > 0)
      r->lim += (size_t)got;
    else if (got == 0 || errno != EINTR)
      r->eof = 1;
  }
  r->buf[r->lim] = '\0';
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

/* A count of the problem line: "%d", but a value that does not fit a signed
 * 32-bit int fails, where "%d" would wrap it into some count. */
static const char *scan_count(const char *p, int32_t *v)
{
  int64_t x;
  p = scan_long(p, &x);
  if (!p || x < INT32_MIN || x > INT32_MAX)
    return NULL;
  *v = (int32_t)x;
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
  return (p = scan_count(p, nodes)) && scan_count(p, arcs);
}

/* ---- the graph ---- */

typedef struct {
  uint32_t k; /* node lines before the first arc line: the tail side */
  uint32_t lhs_n, rhs_n;
  int swapped;
} sides;

static void allocate(sides *g, uint32_t k)
{
  g->k = k;
  g->swapped = k > n - k;
  g->lhs_n = g->swapped ? n - k : k;
  g->rhs_n = n - g->lhs_n;
  if (!graph_allocate(g->lhs_n, g->rhs_n))
    parse_error(1008);
  banner_due = 1;
}

/* The 1-based ends of an arc from tail to head on the left-hand and
 * right-hand sides; false when either lies outside its side. */
static inline int arc_ends(const sides *g, uint32_t tail, uint32_t head, uint32_t *lhs,
                           uint32_t *rhs)
{
  uint32_t to = head - g->k;
  *lhs = g->swapped ? to : tail;
  *rhs = g->swapped ? tail : to;
  return *lhs - 1 < g->lhs_n && *rhs - 1 < g->rhs_n;
}

/* Arc line count (1-based), its ends inside their sides. */
static inline void add_arc(uint32_t count, uint32_t lhs, uint32_t rhs, int32_t cost,
                           uint32_t *largest)
{
  uint32_t mag = cost_magnitude(cost);
  if (mag > *largest)
    *largest = mag;
  graph_add(count - 1, lhs - 1, rhs - 1, cost);
}

static void read_arc(const sides *g, const char *p, uint32_t count, uint32_t *largest)
{
  int32_t tail, head;
  int64_t cost;
  uint32_t lhs, rhs;
  if (!(p = scan_int(p + 1, &tail)) || !(p = scan_int(p, &head)) || !scan_long(p, &cost))
    parse_error(1004);
  if (!arc_ends(g, (uint32_t)tail, (uint32_t)head, &lhs, &rhs) || cost < INT32_MIN ||
      cost > INT32_MAX)
    parse_error(1004);
  if (count > m)
    parse_error(1006);
  add_arc(count, lhs, rhs, (int32_t)cost, largest);
}

/* ---- the common arc line, without the scans ---- */

/* The decimal digits at p, their value in *v: returns the end of the field,
 * or null when there are none or more than digits_max. */
static inline const char *plain_digits(const char *p, int digits_max, uint64_t *v)
{
  uint64_t x = (unsigned char)*p - (unsigned char)'0';
  if (x > 9)
    return NULL;
  for (int count = 1;; count++) {
    uint64_t d = (unsigned char)*++p - (unsigned char)'0';
    if (d > 9)
      break;
    if (count == digits_max)
      return NULL;
    x = x * 10 + d;
  }
  *v = x;
  return p;
}

static inline const char *skip_blanks(const char *p)
{
  while (*p == ' ')
    p++;
  return p;
}

/* Reads arc lines of the plain form, "a", TAIL, HEAD and COST apart by
 * blanks, each of at most nine digits (COST ten, after an optional minus)
 * and ending at its newline within one read, whose ends lie inside their
 * sides and that M has room for: the lines the scanning path accepts as
 * they are, the same arcs.  Stops at the first other line, or where the
 * rest of the input in the block might not hold a whole read, and leaves
 * it to that path, which then reads it as it would have, errors and all. */
static void read_plain_arcs(reader *r, const sides *g, uint32_t *arc_lines, uint32_t *largest)
{
  while (r->lim - r->pos > read_max && *arc_lines < m) {
    const char *s = r->buf + r->pos, *p;
    uint64_t tail, head, mag;
    if (*s != 'a' || !(p = plain_digits(skip_blanks(s + 1), 9, &tail)) ||
        !(p = plain_digits(skip_blanks(p), 9, &head)))
      return;
    p = skip_blanks(p);
    int neg = *p == '-';
    if (!(p = plain_digits(p + neg, 10, &mag)) || *p != '\n' || p - s >= read_max ||
        mag > (uint64_t)INT32_MAX + neg)
      return;
    uint32_t lhs, rhs;
    if (!arc_ends(g, (uint32_t)tail, (uint32_t)head, &lhs, &rhs))
      return;
    r->pos += (size_t)(p - s) + 1;
    add_arc(++*arc_lines, lhs, rhs, (int32_t)(neg ? -(int64_t)mag : (int64_t)mag), largest);
  }
}

uint32_t parse_fd(int fd)
{
  input_error = 0;
  banner_due = 0;
  reader r = {solve_malloc(block_size + 1), 0, 0, 0, fd};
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

  sides g = {0};
  int allocated = 0;
  uint32_t node_lines = 0, arc_lines = 0, largest = 0;
  for (;;) {
    if (allocated)
      read_plain_arcs(&r, &g, &arc_lines, &largest);
    if (!(s = next_read(&r, &saved)))
      break;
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
  solve_free(r.buf);
  if (arc_lines != m)
    parse_error(1006);
  if (!allocated)
    allocate(&g, node_lines);
  graph_lay_out();
  return largest;
}
