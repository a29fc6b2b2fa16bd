/* asnsolve: least-cost assignment by cost scaling, the C interface.
 *
 * A problem in, a matching, its cost, the statistics and a status out.  The
 * interface never ends the process and never prints; the asnsolve program
 * and the Python module are fronts over it.  The solver keeps its state in
 * globals of its own (solver.h, never seen by a user of this header), so
 * the interface serialises its calls with one lock: a second thread calling
 * in waits until the first call has returned.
 */
#ifndef ASNSOLVE_H
#define ASNSOLVE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* How a solve ended.  The values up to asn_no_memory are the exit statuses
 * of the asnsolve program; the later ones come from the interface only
 * (asn_bad_scale from both solves, which the program reports with its usage
 * line and status 1).  No function of the solver ends the process: only the
 * program's main and its show_usage turn a status into an exit. */
typedef enum asn_status {
  asn_solved = 0, /* a least-cost matching of the whole smaller side */
  asn_bad_input =
      1, /* malformed problem text (input_error says which); the program's bad argument */
  asn_no_matching = 2,    /* no matching covers every node of the smaller side */
  asn_flow_unwritten = 3, /* the result file could not be written */
  asn_no_report = 4,      /* the program's standard output could not be written */
  asn_no_memory = 9,
  asn_bad_scale = 10, /* a scale factor that is not a finite number above 1 */
  asn_bad_size = 11,  /* a negative or too large side or arc count, or an array of another size */
  asn_bad_node = 12,  /* a tail or head outside its side */
  asn_bad_cost = 13   /* a cost outside the signed 32-bit range; of float costs, nan or -inf */
} asn_status;

/* The statistics of the report, and the user CPU clock ticks of the epsilon
 * loop and of the refines within it. */
typedef struct asn_stats {
  uint32_t refines, relabelings, double_pushes, pushes, rebuilds, scans, non_scans;
  uint32_t solve_ticks, refine_ticks;
} asn_stats;

/* How far a solve got, which decides the lines of its report. */
enum { asn_reading, asn_read, asn_solving };

typedef struct asn_result {
  asn_status status;
  int input_error; /* 1001 to 1010 when the reader found the text malformed, else 0 */
  int banner_due;  /* the reader built the graph (at the first arc line): the report has the banner
                    */
  int stage;       /* asn_reading, asn_read or asn_solving when the solve ended */
  uint32_t n, m;   /* nodes and arcs of the problem */
  double scale;
  int64_t cost; /* of the matching */
  asn_stats stats;
  /* From asn_solve_text only, for the result file: per left-hand node i of
   * the solver, the number L + j of its right-hand node and its arc's cost. */
  uint32_t left;
  uint32_t *flow_node;
  int32_t *flow_cost;
  const char *flow_name; /* the result file that could not be written */
} asn_result;

/* A problem as arrays, ends 0-based: arc i runs from left-hand node tails[i]
 * to right-hand node heads[i] at costs[i].  Parallel arcs are allowed.  The
 * smaller side is matched completely (the left one when both are equal). */
typedef struct asn_problem {
  int64_t left, right;
  const int32_t *tails;
  int64_t tails_size;
  const int32_t *heads;
  int64_t heads_size;
  const int64_t *costs;
  int64_t costs_size;
  double scale; /* the scale factor; 10 is the program's default */
} asn_problem;

/* Solves p.  On asn_solved, matching (matching_size = p->left entries) holds
 * for each left node the index of the arc that matches it, or -1. */
asn_status asn_solve(const asn_problem *p, int32_t *matching, int64_t matching_size, asn_result *r);

/* How asn_solve_with solves: by the refinement, with the statistics of the
 * report, or by whichever method of the solver is fastest for the problem,
 * which may give no statistics.  The fastest now is the refinement but on
 * problems with at most few_costs distinct costs (two, say), where it is
 * shortest augmenting paths, many a search (exact.c). */
typedef enum asn_method { asn_refine = 0, asn_fastest = 1 } asn_method;
enum { few_costs = 8 };
asn_status asn_solve_with(const asn_problem *p, asn_method how, int32_t *matching,
                          int64_t matching_size, asn_result *r);

/* A problem as a cost matrix: rows x cols entries, row by row, the entry
 * of row i and column j the cost of the arc between them.  present, when
 * not null, has one flag an entry: 0 where there is no arc.  The smaller
 * side is matched completely, at least cost or, with maximize, at greatest
 * cost. */
typedef struct asn_matrix {
  int64_t rows, cols;
  const int64_t *costs;
  int64_t costs_size;
  const uint8_t *present;
  int64_t present_size;
  int maximize;
} asn_matrix;

/* Solves p by shortest augmenting paths on the matrix (dense.c), which is
 * faster there than the refinement and gives no statistics.  On
 * asn_solved, matching (matching_size = p->rows entries) holds the column
 * matched to each row, or -1, and r's cost is the matching's total of the
 * given costs; r's statistics stay 0. */
asn_status asn_solve_matrix(const asn_matrix *p, int32_t *matching, int64_t matching_size,
                            asn_result *r);

/* A problem of float costs, as SciPy's solvers take them: a dense matrix
 * (first and heads null: rows x cols costs, row by row) or compressed rows
 * (first_size = rows + 1 offsets from first[0] = 0: row i's arcs are
 * first[i] to first[i + 1] - 1, arc k to column heads[k] at costs[k]).  A
 * cost of +inf is no arc; nan and -inf are no costs (asn_bad_cost), and
 * with maximize so is +inf, since maximizing solves the negated costs. */
typedef struct asn_float_problem {
  int64_t rows, cols;
  const int64_t *first;
  int64_t first_size;
  const int32_t *heads;
  int64_t heads_size;
  const double *costs;
  int64_t costs_size;
  int maximize;
} asn_float_problem;

/* Solves p by shortest augmenting paths in doubles (float_paths.c), with
 * no statistics.  On asn_solved, matching (matching_size = p->rows
 * entries) holds the column matched to each row, or -1; r's cost stays 0,
 * since a float total is the caller's to add. */
asn_status asn_solve_float(const asn_float_problem *p, int32_t *matching, int64_t matching_size,
                           asn_result *r);

/* Reads a "p asn" problem from the file descriptor fd to its end, then
 * solves it with the scale factor given (checked once the text has read
 * cleanly, as the program does).  On asn_solved the result holds the lines
 * of the result file; free them with asn_result_free. */
asn_status asn_solve_text(int fd, double scale, asn_result *r);

/* The refinement of a solve: the plain one, or the opt-in variant with
 * global price updates (price_update.c), which ends at a least-cost
 * matching too, with other statistics and its own variant line.  Without
 * a scale given (scale_given 0) the plain refinement takes scale, the
 * variant its own choice from the costs (variant_scale), which r's scale
 * then holds. */
typedef enum asn_refinement { asn_plain_refinement = 0, asn_price_updates = 1 } asn_refinement;
asn_status asn_solve_text_with(int fd, double scale, int scale_given, asn_refinement how,
                               asn_result *r);
void asn_result_free(asn_result *r);

/* The variant line, without its newline: of the plain refinement, or of
 * the one given. */
const char *asn_variant_line(void);
const char *asn_variant_line_of(asn_refinement how);

/* The report of r after the variant line, as the program prints it: the
 * banner, the problem and statistics lines or the message of the failure.
 * Formats into buf like snprintf and returns the length of the whole text. */
size_t asn_report(const asn_result *r, char *buf, size_t size);

/* The result file of a solved asn_solve_text: written to fd, or to a fresh
 * file in the folder of path that is renamed to path once complete, so that
 * a failure leaves path as it was.  A failure sets r's status to
 * asn_flow_unwritten and its flow_name to name (or path), so that its
 * report ends with the message. */
asn_status asn_write_flow_fd(asn_result *r, int fd, const char *name);
asn_status asn_write_flow(asn_result *r, const char *path);

#ifdef __cplusplus
}
#endif

#endif
