/* The program around the solver: the set-up before the epsilon loop and the
 * reports after it. */
#include "asnsolve.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

const char *desc[5];

void show_usage(const char *name)
{
  printf("Usage: %s [ scale [ update thresh [ price out thresh ] ] ]\n", name);
  exit(1);
}

/* A factor of 1 or less would never bring epsilon down (or divide by 0). */
int parse_cmdline(int argc, char **argv)
{
  if (argc < 2)
    scale_factor = 10.0;
  else if (sscanf(argv[1], "%lg", &scale_factor) != 1 || !(scale_factor > 1) || !isfinite(scale_factor))
    show_usage(argv[0]);
  po_cost_thresh = (double)(2.0L * n * ((long double)scale_factor + 1));
  return 0;
}

void describe_self(void)
{
  static char quick[40];
  snprintf(quick, sizeof quick, "Quick minima; NUM_BEST = %d", NUM_BEST);
  desc[0] = "Precise costs";
  desc[1] = "Stack ordering";
  desc[2] = quick;
  desc[3] = price_updates ? "Global price updates" : NULL;
  desc[4] = NULL;
  printf("=====");
  for (int i = 0; desc[i]; i++)
    printf(i == 0 ? " %s" : "; %s", desc[i]);
  printf(" =====\n");
}

/* The variant with global price updates (price_update.c) is chosen by this
 * option before the scale.  "%lg" reads no number from a text that begins
 * with "--", so the option is never taken for a scale. */
static const char variant_option[] = "--price-updates";

void init(int argc, char **argv)
{
  if (argc >= 2 && strcmp(argv[1], variant_option) == 0) {
    price_updates = 1;
    argv[1] = argv[0];
    argc--;
    argv++;
  }
  describe_self();
  epsilon = (double)parse();
  parse_cmdline(argc, argv);
  active = st_create((int)n);
  if (tail_lhs_node - head_lhs_node < tail_rhs_node - head_rhs_node)
    shadow_create();
  best_create();
  if (price_updates)
    price_update_create();
  for (lhs_node *v = head_lhs_node; v != tail_lhs_node; v++)
    if (!(v->flags & few_arcs))
      best_build(v);
  rebuilds = 0;
}

long double compute_cost(void)
{
  long double sum = 0;
  for (lhs_node *v = head_lhs_node; v != tail_lhs_node; v++)
    if (v->matched)
      sum += v->matched->cost;
  return sum;
}

static void flow_failed(void)
{
  printf("Can't write the result file \"output.flow\".\n");
  exit(3);
}

static char *put_number(char *p, unsigned long x)
{
  char digits[24];
  int len = 0;
  do
    digits[len++] = (char)('0' + x % 10);
  while (x /= 10);
  while (len)
    *p++ = digits[--len];
  return p;
}

/* One line "f %lu %lu %.0lf" per left-hand node, formatted here because
 * there may be millions of them. */
static void write_flow(void)
{
  FILE *f = fopen("output.flow", "w");
  if (!f)
    flow_failed();
  unsigned long lhs_n = (unsigned long)(tail_lhs_node - head_lhs_node);
  char buf[1 << 16];
  char *p = buf;
  for (lhs_node *v = head_lhs_node; v != tail_lhs_node; v++) {
    if (p > buf + sizeof buf - 80) {
      if (fwrite(buf, 1, (size_t)(p - buf), f) != (size_t)(p - buf))
        flow_failed();
      p = buf;
    }
    double flipped = -v->matched->cost;
    *p++ = 'f';
    *p++ = ' ';
    p = put_number(p, (unsigned long)(v - head_lhs_node) + 1);
    *p++ = ' ';
    p = put_number(p, lhs_n + (unsigned long)(v->matched->head - head_rhs_node) + 1);
    *p++ = ' ';
    if (signbit(flipped))
      *p++ = '-';
    p = put_number(p, (unsigned long)fabs(flipped));
    *p++ = '\n';
  }
  if (fwrite(buf, 1, (size_t)(p - buf), f) != (size_t)(p - buf) || fclose(f) != 0)
    flow_failed();
}

void display_results(unsigned t)
{
  printf("|>   cost %17.0f,    time %10.3f seconds\n", (double)compute_cost(),
         t / (double)sysconf(_SC_CLK_TCK));
  if (t == 0)
    t = 1;
  printf("|>   %u refines:     %lg%%     %u relabelings\n", refines,
         (double)((refine_time * 100.0L) / t), relabelings);
  printf("|>                   %u double pushes, %u pushes\n", double_pushes, pushes);
  printf("|>   %u list rebuilds, %u full scans, %u avoided scans\n", rebuilds, scans, non_scans);
  printf("%s\n", banner);
  write_flow();
}
