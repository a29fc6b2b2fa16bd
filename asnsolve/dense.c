/* Least cost on a cost matrix by shortest augmenting paths, in exact 64-bit
 * integers: the solver's method for dense problems, which reads the matrix
 * row by row where the arc records of the refinement would cost 16 bytes an
 * entry and a pass to lay out.
 *
 * Rows are the smaller side (a matrix with more rows is solved transposed).
 * Each column j has a price v[j]; the reduced cost of an entry is its cost
 * minus its column's price, and every matched row is matched to a column of
 * its least reduced cost.  With more columns than rows, free columns keep
 * price 0 and no price rises above it, so that no matched row could do
 * better on a free column: prices start at 0 and only the columns that end
 * up matched are lowered.  A matching of every row that keeps these rules
 * is of least cost.
 *
 * The start: on a square matrix, each column's price is its least entry
 * and the row of that entry takes it if still free; a row that took one
 * column alone then lowers that column's price as far as its second choice
 * allows.  Then, on any shape, two rounds over the free rows: each takes
 * its least column, lowered to tie with its second, displacing the holder
 * (taken up next, or in the next round on a tie).  The rows still free are
 * matched one by one along a shortest path of alternating entries to a free
 * column (Dijkstra's method on the dense distances), after which the
 * columns settled by the search are lowered to keep the rules.  Absent
 * entries cost "absent": no path through one is ever shorter than a real
 * one, and a search whose nearest column is that far finds no matching.
 * A start that leaves more than a quarter of the rows free foretells long
 * paths for all of them: such a matrix is left to the refinement, which
 * the driver then runs on the matrix as solved here (dense_load).
 */
#include "solver.h"

#include <stdlib.h>

/* Far above every sum of real costs and prices (those stay within a small
 * multiple of rows times 2^33), and far enough below 2^63 that adding them
 * cannot overflow. */
static const int64_t absent = INT64_C(1) << 62;
static const int64_t unreachable = INT64_C(1) << 61;

static const int64_t *solved; /* the matrix as solved: the given one, or copy */
static int64_t *copy;
static int32_t solved_rows, solved_cols;
static int64_t *v, *dist, *fence;
static int32_t *row_col, *col_row, *pred, *order, *free_rows, *taken;

static int transposed(const asn_matrix *p)
{
  return p->rows > p->cols;
}

/* The matrix to solve, rows the smaller side, maximize turned into
 * minimize and absent entries set to absent: the given array itself when
 * nothing is to change. */
static const int64_t *working_matrix(const asn_matrix *p, int64_t rows, int64_t cols)
{
  if (!transposed(p) && !p->present && !p->maximize)
    return p->costs;
  copy = solve_malloc(((size_t)(rows * cols) + 1) * sizeof *copy);
  if (!copy)
    out_of_memory();
  int64_t sign = p->maximize ? -1 : 1;
  /* Transposed in tiles, so that both sides are read and written a cache
   * line at a time. */
  enum { tile = 32 };
  for (int64_t i0 = 0; i0 < rows; i0 += tile)
    for (int64_t j0 = 0; j0 < cols; j0 += tile)
      for (int64_t i = i0; i < rows && i < i0 + tile; i++)
        for (int64_t j = j0; j < cols && j < j0 + tile; j++) {
          int64_t at = transposed(p) ? j * p->cols + i : i * p->cols + j;
          copy[i * cols + j] = p->present && !p->present[at] ? absent : sign * p->costs[at];
        }
  return copy;
}

/* Square matrices: prices from the columns' least entries, rows taking
 * their columns, and the transfer to a row's second choice. */
static void column_reduction(const int64_t *c, int32_t size)
{
  for (int32_t j = 0; j < size; j++) {
    v[j] = absent;
    pred[j] = -1;
  }
  for (int32_t i = 0; i < size; i++) {
    const int64_t *row = c + (int64_t)i * size;
    for (int32_t j = 0; j < size; j++)
      if (row[j] < v[j]) {
        v[j] = row[j];
        pred[j] = i;
      }
  }
  for (int32_t j = size - 1; j >= 0; j--) {
    if (pred[j] < 0)
      no_matching(); /* a column without entries */
    int32_t i = pred[j];
    if (taken[i]++ == 0) {
      row_col[i] = j;
      col_row[j] = i;
    }
  }
  for (int32_t i = 0; i < size; i++) {
    int32_t j1 = row_col[i];
    if (j1 < 0 || taken[i] != 1)
      continue;
    const int64_t *row = c + (int64_t)i * size;
    int64_t second = absent;
    for (int32_t j = 0; j < size; j++)
      if (j != j1 && row[j] - v[j] < second)
        second = row[j] - v[j];
    if (second < unreachable)
      v[j1] -= second - (row[j1] - v[j1]);
  }
}

/* Two rounds over the free rows; returns how many are left free. */
static int32_t row_reduction(const int64_t *c, int32_t cols, int32_t free_n)
{
  for (int round = 0; round < 2; round++) {
    int32_t k = 0, listed = free_n;
    /* A chain of displacements is a price war when costs are close: it is
     * cut short, leaving the rest to the searches. */
    int64_t budget = 4 * (int64_t)cols + 64;
    free_n = 0;
    while (k < listed) {
      int32_t i = free_rows[k++];
      const int64_t *row = c + (int64_t)i * cols;
      int64_t u1 = absent, u2 = absent;
      int32_t j1 = -1, j2 = -1;
      for (int32_t j = 0; j < cols; j++) {
        int64_t h = row[j] - v[j];
        if (h < u2) {
          if (h < u1) {
            u2 = u1;
            j2 = j1;
            u1 = h;
            j1 = j;
          } else {
            u2 = h;
            j2 = j;
          }
        }
      }
      if (u1 >= unreachable)
        no_matching(); /* a row without entries */
      int32_t i0 = col_row[j1];
      int lowered = u1 < u2 && u2 < unreachable && budget-- > 0;
      if (lowered)
        v[j1] -= u2 - u1;
      else if (i0 >= 0 && u1 == u2) {
        j1 = j2;
        i0 = col_row[j2];
      }
      row_col[i] = j1;
      col_row[j1] = i;
      if (i0 >= 0) {
        row_col[i0] = -1;
        if (lowered)
          free_rows[--k] = i0;
        else
          free_rows[free_n++] = i0;
      }
    }
  }
  return free_n;
}

/* Matches the free row f along a shortest path to a free column.  One pass
 * over the columns per row reached both relaxes the row's entries and
 * finds the nearest unsettled column, a free one first among equals, which
 * ends the search soonest.  The pass reads the row in column order, as the
 * memory fetches ahead; settled columns are in it too, fenced off by a
 * distance raised beyond every real one (a row reached never lowers a
 * settled distance, since its matched entry is its least). */
static void augment(const int64_t *c, int32_t cols_n, int32_t f)
{
  for (int32_t j = 0; j < cols_n; j++)
    dist[j] = absent;
  int32_t settled_n = 0, i = f, end;
  int64_t least = 0, base = 0; /* base: the distance of i less its matched entry's reduced cost */
  for (;;) {
    const int64_t *row = c + (int64_t)i * cols_n;
    int64_t nearest = INT64_MAX;
    int32_t at = -1;
    for (int32_t j = 0; j < cols_n; j++) {
      int64_t h = base + row[j] - v[j];
      if (h < dist[j]) {
        dist[j] = h;
        pred[j] = i;
      }
      int64_t d = dist[j] + fence[j];
      if (d < nearest || (d == nearest && col_row[j] < 0)) {
        nearest = d;
        at = j;
      }
    }
    least = nearest;
    if (least >= unreachable)
      no_matching();
    end = at;
    fence[end] = absent;
    order[settled_n++] = end;
    i = col_row[end];
    if (i < 0)
      break;
    base = least - (c[(int64_t)i * cols_n + end] - v[end]);
  }
  for (int32_t k = 0; k < settled_n; k++) {
    int32_t j = order[k];
    v[j] += dist[j] - least;
    fence[j] = 0;
  }
  for (;;) {
    int32_t row = pred[end], next = row_col[row];
    col_row[end] = row;
    row_col[row] = end;
    if (row == f)
      break;
    end = next;
  }
}

static void check_matrix(const asn_matrix *p)
{
  if (p->rows < 0 || p->cols < 0 || p->rows > INT32_MAX || p->cols > INT32_MAX ||
      (p->rows > 0 && p->cols > INT64_MAX / p->rows) || p->costs_size != p->rows * p->cols ||
      (p->present && p->present_size != p->costs_size) || (p->costs_size > 0 && !p->costs))
    fail(asn_bad_size);
  /* Maximizing negates the costs first, so that the range is the solved one's. */
  int64_t lo = p->maximize ? -(int64_t)INT32_MAX : INT32_MIN,
          hi = p->maximize ? -(int64_t)INT32_MIN : INT32_MAX;
  int bad = 0;
  if (p->present) {
    for (int64_t k = 0; k < p->costs_size; k++)
      bad |= p->present[k] && (p->costs[k] < lo || p->costs[k] > hi);
  } else {
    for (int64_t k = 0; k < p->costs_size; k++)
      bad |= p->costs[k] < lo || p->costs[k] > hi;
  }
  if (bad)
    fail(asn_bad_cost);
}

/* The matching of the rows, row_col, as the caller's: the column of each
 * given row, or -1; returns its cost. */
static int64_t matching_of_rows(const asn_matrix *p, int32_t *matching)
{
  int64_t sum = 0;
  for (int32_t i = 0; i < solved_rows; i++) {
    int32_t j = row_col[i];
    int64_t at = transposed(p) ? (int64_t)j * p->cols + i : (int64_t)i * p->cols + j;
    sum += p->costs[at];
    if (transposed(p))
      matching[j] = i;
    else
      matching[i] = j;
  }
  return sum;
}

int dense_solve(const asn_matrix *p, int32_t *matching, int64_t *cost)
{
  check_matrix(p);
  int32_t rows = (int32_t)(transposed(p) ? p->cols : p->rows),
          cols = (int32_t)(transposed(p) ? p->rows : p->cols);
  for (int64_t i = 0; i < p->rows; i++)
    matching[i] = -1;
  *cost = 0;
  if (rows == 0)
    return 1;
  const int64_t *c = working_matrix(p, rows, cols);
  solved = c;
  solved_rows = rows;
  solved_cols = cols;
  v = scratch((size_t)cols, sizeof *v);
  dist = scratch((size_t)cols, sizeof *dist);
  row_col = scratch((size_t)rows, sizeof *row_col);
  col_row = scratch((size_t)cols, sizeof *col_row);
  pred = scratch((size_t)cols, sizeof *pred);
  order = scratch((size_t)cols, sizeof *order);
  free_rows = scratch((size_t)rows, sizeof *free_rows);
  taken = scratch((size_t)rows, sizeof *taken);
  fence = scratch((size_t)cols, sizeof *fence);
  for (int32_t i = 0; i < rows; i++)
    row_col[i] = -1;
  for (int32_t j = 0; j < cols; j++) {
    col_row[j] = -1;
    v[j] = 0;
  }
  if (rows == cols)
    column_reduction(c, rows);
  int32_t free_n = 0;
  for (int32_t i = 0; i < rows; i++)
    if (row_col[i] < 0)
      free_rows[free_n++] = i;
  free_n = row_reduction(c, cols, free_n);
  /* Costs so alike that the start leaves most rows free (all of them close
   * multiples of each other, say) make every path long: the refinement does
   * better there. */
  if (free_n > rows / 4 && (int64_t)rows * cols <= INT32_MAX)
    return 0;
  for (int32_t k = 0; k < free_n; k++)
    augment(c, cols, free_rows[k]);
  *cost = matching_of_rows(p, matching);
  return 1;
}

uint32_t dense_load(void)
{
  return load_matrix(solved, (uint32_t)solved_rows, (uint32_t)solved_cols, absent);
}

int64_t dense_matching_of_graph(const asn_matrix *p, int32_t *matching)
{
  for (int32_t i = 0; i < solved_rows; i++)
    row_col[i] = (int32_t)matched_arc(head_lhs_node + i)->head;
  return matching_of_rows(p, matching);
}
