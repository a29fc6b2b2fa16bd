/* The report lines of a solve and the result file "output.flow". */
#include "solver.h"

#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Formats a solve's outcome into a caller's buffer and writes its matching to a file. The report
   lines go through one append helper whose length counts on past the buffer's end, so a call with
   size 0 measures and a second call, with one byte more than that, fills. flow_collect copies the
   matching out of the graph into blocks that outlive the solve; the file writers read only those
   copies, so they must run after it and before asn_result_free. A failed write changes the
   result's status, so a later report names the file. */
typedef struct {
  char *buf;
  size_t size, len;
} text;

static void put(text *t, const char *format, ...) __attribute__((format(printf, 2, 3)));

static void put(text *t, const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  int k = vsnprintf(t->len < t->size ? t->buf + t->len : NULL,
                    t->len < t->size ? t->size - t->len : 0, format, ap);
  va_end(ap);
  if (k > 0)
    t->len += (size_t)k;
}

static void put_statistics(text *t, const asn_result *r)
{
  const asn_stats *st = &r->stats;
  unsigned ticks = st->solve_ticks;
  put(t, "|>   cost %17.0f,    time %10.3f seconds\n", (double)r->cost,
      ticks / (double)sysconf(_SC_CLK_TCK));
  /* Only the percentage divides by this; the time above has already printed as 0.000. */
  if (ticks == 0)
    ticks = 1;
  put(t, "|>   %u refines:     %lg%%     %u relabelings\n", st->refines,
      (double)((st->refine_ticks * 100.0L) / ticks), st->relabelings);
  put(t, "|>                   %u double pushes, %u pushes\n", st->double_pushes, st->pushes);
  put(t, "|>   %u list rebuilds, %u full scans, %u avoided scans\n", st->rebuilds, st->scans,
      st->non_scans);
  put(t, "%s\n", banner);
}

size_t asn_report(const asn_result *r, char *buf, size_t size)
{
  text t = {buf, size, 0};
  if (size > 0)
    buf[0] = '\0';
  if (r->banner_due)
    put(&t, "%s\n", banner);
  if (r->stage == asn_solving)
    put(&t, "|>  n = %u,  m = %u,  sc_f = %lg\n", r->n, r->m, r->scale);
  switch (r->status) {
  case asn_bad_input:
    /* The code's last three digits count messages from 1: 1002 picks entry 1. */
    if (r->input_error)
      put(&t, "Error while parsing the input: %s \n", err_messages[r->input_error % 1000 - 1]);
    break;
  case asn_no_matching:
    put(&t, "%s", no_matching_msg);
    break;
  case asn_no_memory:
    put(&t, "%s", nomem_msg);
    break;
  case asn_solved:
  case asn_no_report:
    put_statistics(&t, r);
    break;
  case asn_flow_unwritten:
    put_statistics(&t, r);
    put(&t, "Can't write the result file \"%s\".\n", r->flow_name);
    break;
  default:
    break;
  }
  return t.len;
}

void flow_collect(asn_result *r)
{
  r->flow_node = result_malloc(((size_t)r->left + 1) * sizeof *r->flow_node);
  r->flow_cost = result_malloc(((size_t)r->left + 1) * sizeof *r->flow_cost);
  if (!r->flow_node || !r->flow_cost)
    out_of_memory();
  for (uint32_t i = 0; i < r->left; i++) {
    const lr_arc *a = matched_arc(head_lhs_node + i);
    /* Right-hand nodes are numbered from 1 after the left ones: with 3 left nodes, head 0 becomes
       5 - 1 = 4. */
    r->flow_node[i] = r->left + a->head + 1;
    r->flow_cost[i] = (int32_t)a->cost;
  }
}

void asn_result_free(asn_result *r)
{
  free(r->flow_node);
  free(r->flow_cost);
  r->flow_node = NULL;
  r->flow_cost = NULL;
}

static char *put_number(char *p, unsigned long x)
{
  /* Digits come out lowest first and are copied back reversed; 0 still gives one digit, and no
     terminator is added. */
  char digits[24];
  int len = 0;
  do
    digits[len++] = (char)('0' + x % 10);
  while (x /= 10);
  while (len)
    *p++ = digits[--len];
  return p;
}

static int write_all(int fd, const char *p, size_t len)
{
  while (len > 0) {
    ssize_t k = write(fd, p, len);
    if (k < 0 && errno == EINTR)
      continue;
    /* A write of 0 bytes counts as failure, or the loop might never end. */
    if (k <= 0)
      return 0;
    p += k;
    len -= (size_t)k;
  }
  return 1;
}

static asn_status flow_failed(asn_result *r, const char *name)
{
  r->status = asn_flow_unwritten;
  /* Only the pointer is kept, so the name must live until the last report. */
  r->flow_name = name;
  return r->status;
}

/* One line "f %lu %lu %.0lf" per left-hand node, the cost's sign flipped (so
 * cost 0 is written -0), formatted here because there may be millions. */
asn_status asn_write_flow_fd(asn_result *r, int fd, const char *name)
{
  char buf[1 << 14]; /* its pages count in the peak memory: small, as writes are few anyway */
  char *p = buf;
  for (uint32_t i = 0; i < r->left; i++) {
    /* Flushes unless 80 bytes remain, more than the longest line needs. */
    if (p > buf + sizeof buf - 80) {
      if (!write_all(fd, buf, (size_t)(p - buf)))
        return flow_failed(r, name);
      p = buf;
    }
    int32_t cost = r->flow_cost[i];
    *p++ = 'f';
    *p++ = ' ';
    p = put_number(p, (unsigned long)i + 1);
    *p++ = ' ';
    p = put_number(p, r->flow_node[i]);
    *p++ = ' ';
    if (cost >= 0)
      *p++ = '-';
    /* Negating in unsigned arithmetic keeps INT32_MIN exact: it prints as 2147483648. */
    p = put_number(p, cost < 0 ? 0ul - (unsigned long)(int64_t)cost : (unsigned long)cost);
    *p++ = '\n';
  }
  if (!write_all(fd, buf, (size_t)(p - buf)))
    return flow_failed(r, name);
  return asn_solved;
}

asn_status asn_write_flow(asn_result *r, const char *path)
{
  size_t len = strlen(path);
  char *temp = malloc(len + 8);
  if (!temp)
    return flow_failed(r, path);
  memcpy(temp, path, len);
  /* The 8 bytes include the terminator; extending the path keeps the temporary file in the
     target's directory, as rename needs. */
  memcpy(temp + len, ".XXXXXX", 8);
  int fd = mkstemp(temp);
  if (fd < 0) {
    free(temp);
    return flow_failed(r, path);
  }
  /* mkstemp makes the file private; the result file is made as fopen would. */
  mode_t mask = umask(0);
  umask(mask);
  int ok = fchmod(fd, 0666 & ~mask) == 0 && asn_write_flow_fd(r, fd, path) == asn_solved;
  /* Close comes first in the test so that it runs even after a failure. */
  ok = close(fd) == 0 && ok;
  /* Renaming last means path never shows a half-written file. */
  ok = ok && rename(temp, path) == 0;
  if (!ok)
    unlink(temp);
  free(temp);
  return ok ? asn_solved : flow_failed(r, path);
}
