/* The asnsolve program: the problem text on standard input, the report on
 * standard output, the matching in "output.flow"; a front over the solver's
 * C interface, whose status is the exit status. */
#include "solver.h"

#include <malloc.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void show_usage(const char *name) __attribute__((noreturn));

static void show_usage(const char *name)
{
  printf("Usage: %s [ scale [ update thresh [ price out thresh ] ] ]\n", name);
  exit(asn_bad_input);
}

/* The scale factor, or NaN (which the solver refuses) when no number can be
 * read from the first argument.  The solver checks it only once the input
 * has been read, so a bad argument is reported after a clean input only. */
static double parse_cmdline(int argc, char **argv)
{
  double scale = 10.0;
  if (argc >= 2 && sscanf(argv[1], "%lg", &scale) != 1)
    return NAN;
  return scale;
}

static void display_results(const asn_result *r)
{
  char buf[1024];
  size_t len = asn_report(r, buf, sizeof buf);
  fwrite(buf, 1, len < sizeof buf ? len : sizeof buf - 1, stdout);
}

/* The variant with global price updates is chosen by this option before
 * the scale.  "%lg" reads no number from a text that begins with "--", so
 * the option is never taken for a scale. */
static const char variant_option[] = "--price-updates";

int main(int argc, char **argv)
{
  /* Under a file-size limit a write then fails, and is reported, where the
   * signal would end the program with a partial result. */
  signal(SIGXFSZ, SIG_IGN);
  /* Arrays of 64 KiB or more come from the system and go back to it when
   * freed, and the heap keeps no spare room above its top: otherwise the
   * reader's block and the feasibility check's scratch, freed before the
   * refines, mostly stay resident beside the refinement's arrays (some
   * 200 KiB, 20 bytes an arc on problems of 10,000 arcs).  A solve makes
   * a few dozen such arrays, so the system calls cost nothing to speak of. */
  mallopt(M_MMAP_THRESHOLD, 1 << 16);
  mallopt(M_TOP_PAD, 0);
  asn_refinement how = asn_plain_refinement;
  if (argc >= 2 && strcmp(argv[1], variant_option) == 0) {
    how = asn_price_updates;
    argv[1] = argv[0];
    argc--;
    argv++;
  }
  printf("%s\n", asn_variant_line_of(how));
  asn_result r;
  if (asn_solve_text_with(0, parse_cmdline(argc, argv), argc >= 2, how, &r) == asn_solved)
    asn_write_flow(&r, "output.flow");
  display_results(&r);
  asn_result_free(&r);
  if (r.status == asn_bad_scale)
    show_usage(argv[0]);
  if (fflush(stdout) != 0 && r.status == asn_solved)
    return asn_no_report;
  return r.status;
}
