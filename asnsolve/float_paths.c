/* Least cost on float costs by shortest augmenting paths in doubles, as
 * SciPy's solvers work: the solver's method for costs that are not integers,
 * which the refinement (integer epsilons) and dense.c (exact integers)
 * cannot take.
 *
 * The problem is rows of arcs: a dense matrix, whose row i has an arc to
 * every column, or compressed rows.  Rows are the smaller side; a problem
 * with more rows is solved on a transposed copy.  Each column j has a
 * price v[j], and every matched row is matched by an arc of its least
 * reduced cost (cost less the column's price).  Prices only fall, and a
 * free column's never does, so that with more columns than rows (where
 * they start at 0) no matched row could do better on a free column.  A
 * matching of every row that keeps these rules is of least cost.
 *
 * The start is Jonker and Volgenant's: on a square problem each column's
 * price is its least cost and the row of that cost takes it if still free;
 * a row that took one column alone lowers that column's price as far as
 * its second choice allows.  Then two rounds over the free rows: each takes
 * its least column, lowered to tie with its second, displacing the holder.
 * (A sparse square problem starts from the refinement instead: see
 * warm_load.)  The rows still free are matched one by one along a
 * shortest path of alternating arcs (Dijkstra's method: over a heap of the
 * columns reached on compressed rows, by one scan of all columns per row
 * reached on a dense matrix), after which the columns the search settled
 * are lowered to keep the rules.  On a dense matrix, among equal reduced
 * costs a free column comes first, then the lowest, so that ties go as
 * SciPy's do (a constant matrix gives the identity matching).
 *
 * +inf is no arc: it never lowers a minimum, so a row or column whose least
 * cost is +inf has no arc, and a search whose nearest column is that far
 * finds no matching.  Maximizing reads every cost negated, which is exact.
 */
#include "solver.h"

#include "heap.h"

#include <math.h>
#include <stdlib.h>

/* The problem as solved: rows x cols, row i's arcs first[i] to first[i + 1]
 * - 1 (i * cols onwards when dense, first null). */
static int32_t rows, cols;
static const double *cost;
static const int64_t *first;
static const int32_t *head;
static double sign;

static double *copy_cost; /* the transposed problem, when solved so */
static int64_t *copy_first;
static int32_t *copy_head;
/* Per column: its price, its distance in a search (+inf when not reached),
 * +inf once a dense search settled it (fence, else 0), its matched row (or
 * -1), its place in the heap (or outside, settled) and the row a search
 * reached it from. */
static double *v, *dist, *fence;
static int32_t *col_row, *pred;
static uint32_t *heap_at;
enum { outside = UINT32_MAX, settled = UINT32_MAX - 1 };
/* The columns a sparse search reached and has not settled, nearest first. */
static heap frontier;
static int32_t *row_col, *done, *free_rows, *taken;
/* The arc of each matched row; the arc by which a search reached each column. */
static int64_t *row_arc, *pred_arc;

static int64_t row_begin(int32_t i)
{
  return first ? first[i] : (int64_t)i * cols;
}

static int64_t row_end(int32_t i)
{
  return first ? first[i + 1] : (int64_t)(i + 1) * cols;
}

static int32_t column_of(int64_t k, int64_t begin)
{
  return first ? head[k] : (int32_t)(k - begin);
}

static int transposed(const asn_float_problem *p)
{
  return p->rows > p->cols;
}

static void check_problem(const asn_float_problem *p)
{
  int dense = !p->first;
  int64_t arcs = dense && p->rows > 0 && p->cols > INT64_MAX / p->rows ? -1
                 : dense                                               ? p->rows * p->cols
                 : p->first_size == p->rows + 1 && p->rows >= 0        ? p->first[p->rows]
                                                                       : -1;
  if (p->rows < 0 || p->cols < 0 || p->rows > INT32_MAX || p->cols > INT32_MAX || arcs < 0 ||
      p->costs_size != arcs || (arcs > 0 && !p->costs) || (!dense && p->heads_size != arcs) ||
      (!dense && arcs > 0 && !p->heads))
    fail(asn_bad_size);
  if (!dense) {
    for (int64_t i = 0; i < p->rows; i++)
      if ((i == 0 && p->first[0] != 0) || p->first[i] > p->first[i + 1])
        fail(asn_bad_size);
    for (int64_t k = 0; k < arcs; k++)
      if (p->heads[k] < 0 || p->heads[k] >= p->cols)
        fail(asn_bad_node);
  }
  /* nan, and -inf as read (+inf before the negation), have no least cost */
  double s = p->maximize ? -1.0 : 1.0;
  int bad = 0;
  for (int64_t k = 0; k < arcs; k++)
    bad |= isnan(p->costs[k]) | (s * p->costs[k] == -INFINITY);
  if (bad)
    fail(asn_bad_cost);
}

/* The transposed problem into the copy: dense in tiles, so that both sides
 * are read and written a cache line at a time; compressed rows by counting
 * the arcs of each column. */
static void transpose(const asn_float_problem *p)
{
  int64_t arcs = p->costs_size;
  copy_cost = scratch((size_t)arcs, sizeof *copy_cost);
  if (!p->first) {
    enum { tile = 32 };
    for (int64_t i0 = 0; i0 < p->rows; i0 += tile)
      for (int64_t j0 = 0; j0 < p->cols; j0 += tile)
        for (int64_t i = i0; i < p->rows && i < i0 + tile; i++)
          for (int64_t j = j0; j < p->cols && j < j0 + tile; j++)
            copy_cost[j * p->rows + i] = p->costs[i * p->cols + j];
    return;
  }
  copy_first = scratch((size_t)p->cols + 1, sizeof *copy_first);
  copy_head = scratch((size_t)arcs, sizeof *copy_head);
  for (int64_t k = 0; k < arcs; k++)
    copy_first[p->heads[k] + 1]++;
  for (int64_t j = 0; j < p->cols; j++)
    copy_first[j + 1] += copy_first[j];
  int64_t *fill = scratch((size_t)p->cols, sizeof *fill);
  for (int64_t i = 0; i < p->rows; i++)
    for (int64_t k = p->first[i]; k < p->first[i + 1]; k++) {
      int64_t at = copy_first[p->heads[k]] + fill[p->heads[k]]++;
      copy_head[at] = (int32_t)i;
      copy_cost[at] = p->costs[k];
    }
  solve_free(fill);
}

/* Square problems: prices from the columns' least costs, rows taking their
 * columns, and the transfer to a row's second choice. */
static void column_reduction(void)
{
  for (int32_t j = 0; j < cols; j++) {
    v[j] = INFINITY;
    pred[j] = -1;
  }
  for (int32_t i = 0; i < rows; i++)
    for (int64_t k = row_begin(i), b = k, e = row_end(i); k < e; k++) {
      int32_t j = column_of(k, b);
      if (sign * cost[k] < v[j]) {
        v[j] = sign * cost[k];
        pred[j] = i;
        pred_arc[j] = k;
      }
    }
  for (int32_t j = 0; j < cols; j++) {
    if (pred[j] < 0)
      no_matching(); /* a column without arcs */
    int32_t i = pred[j];
    if (taken[i]++ == 0) {
      row_col[i] = j;
      row_arc[i] = pred_arc[j];
      col_row[j] = i;
    }
  }
  for (int32_t i = 0; i < rows; i++) {
    int32_t j1 = row_col[i];
    if (j1 < 0 || taken[i] != 1)
      continue;
    double second = INFINITY;
    for (int64_t k = row_begin(i), b = k, e = row_end(i); k < e; k++) {
      int32_t j = column_of(k, b);
      if (j != j1 && sign * cost[k] - v[j] < second)
        second = sign * cost[k] - v[j];
    }
    if (second < INFINITY)
      v[j1] -= second - (sign * cost[row_arc[i]] - v[j1]);
  }
}

/* Two rounds over the free rows; returns how many are left free. */
static int32_t row_reduction(int32_t free_n)
{
  for (int round = 0; round < 2; round++) {
    int32_t k = 0, listed = free_n;
    /* A chain of displacements is a price war when costs are close: it is
     * cut short, leaving the rest to the searches. */
    int64_t budget = 4 * (int64_t)cols + 64;
    free_n = 0;
    while (k < listed) {
      int32_t i = free_rows[k++];
      double u1 = INFINITY, u2 = INFINITY;
      int64_t a1 = -1, a2 = -1;
      int32_t j1 = -1, j2 = -1;
      for (int64_t a = row_begin(i), b = a, e = row_end(i); a < e; a++) {
        int32_t j = column_of(a, b);
        double h = sign * cost[a] - v[j];
        if (h < u1 || (h == u1 && j1 >= 0 && col_row[j] < 0 && col_row[j1] >= 0)) {
          u2 = u1;
          j2 = j1;
          a2 = a1;
          u1 = h;
          j1 = j;
          a1 = a;
        } else if (h < u2) {
          u2 = h;
          j2 = j;
          a2 = a;
        }
      }
      if (u1 == INFINITY)
        no_matching(); /* a row without arcs */
      int32_t i0 = col_row[j1];
      int lowered = u1 < u2 && u2 < INFINITY && budget-- > 0;
      if (lowered)
        v[j1] -= u2 - u1;
      else if (i0 >= 0 && u1 == u2) {
        j1 = j2;
        a1 = a2;
        i0 = col_row[j2];
      }
      row_col[i] = j1;
      row_arc[i] = a1;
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

/* The order of distances as the heap's keys, least first. */
static int64_t key_of(double d)
{
  return ~key_greatest_first(d);
}

/* Reaches the columns of row i's arcs at base plus each arc's reduced
 * cost, where that is nearer than before.  A settled column can be nearer
 * again by rounding alone (a matched row's matched arc is its least): it
 * stays settled. */
static void relax(int32_t i, double base)
{
  for (int64_t k = row_begin(i), b = k, e = row_end(i); k < e; k++) {
    int32_t j = column_of(k, b);
    int32_t cj = j;
    double h = base + sign * cost[k] - v[cj];
    if (h < dist[cj] && heap_at[cj] != settled) {
      dist[cj] = h;
      pred[cj] = i;
      pred_arc[j] = k;
      if (heap_at[cj] == outside)
        heap_push(&frontier, (uint32_t)j, key_of(h));
      else
        heap_lower(&frontier, heap_at[cj], key_of(h));
    }
  }
}

/* The end of a search from the free row f that settled done[0..done_n),
 * the last at distance least, a free column: the settled columns' prices
 * fall by as much as keeps every matched row's arc its least, the new
 * one's included, and the path from f to it is matched. */
static void match_path(int32_t f, int32_t done_n, double least)
{
  int32_t end = done[done_n - 1];
  for (int32_t k = 0; k < done_n; k++) {
    int32_t cj = done[k];
    v[cj] += dist[cj] - least;
    dist[cj] = INFINITY;
    heap_at[cj] = outside;
  }
  for (;;) {
    int32_t i = pred[end], next = row_col[i];
    col_row[end] = i;
    row_col[i] = end;
    row_arc[i] = first ? pred_arc[end] : (int64_t)i * cols + end;
    if (i == f)
      return;
    end = next;
  }
}

/* Matches the free row f along a shortest path to a free column, by a heap
 * of the columns reached. */
static void augment(int32_t f)
{
  frontier.n = 0;
  relax(f, 0);
  int32_t done_n = 0;
  double least;
  for (;;) {
    if (frontier.n == 0)
      no_matching();
    int32_t end = (int32_t)frontier.at[0].item;
    heap_remove(&frontier, 0);
    heap_at[end] = settled;
    least = dist[end];
    done[done_n++] = end;
    int32_t i = col_row[end];
    if (i < 0)
      break;
    relax(i, least - (sign * cost[row_arc[i]] - v[end]));
  }
  for (uint32_t k = 0; k < frontier.n; k++) {
    int32_t cj = (int32_t)frontier.at[k].item;
    dist[cj] = INFINITY;
    heap_at[cj] = outside;
  }
  match_path(f, done_n, least);
}

/* The same on a dense matrix, where every row reached reaches every
 * column: one pass over the columns a row both relaxes them and finds the
 * nearest, a free one first among equals, then the lowest. */
static void augment_dense(int32_t f)
{
  int32_t done_n = 0, i = f;
  double least, base = 0;
  for (;;) {
    const double *row = cost + (int64_t)i * cols;
    double nearest = INFINITY;
    int32_t at = -1;
    /* settled columns are fenced off by an infinite distance, without a
     * branch, which also keeps a rounding from lowering theirs */
    for (int32_t j = 0; j < cols; j++) {
      double h = base + sign * row[j] - v[j];
      if (h + fence[j] < dist[j]) {
        dist[j] = h;
        pred[j] = i;
      }
      double d = dist[j] + fence[j];
      if (d < nearest || (d == nearest && at >= 0 && col_row[j] < 0 && col_row[at] >= 0)) {
        nearest = d;
        at = j;
      }
    }
    if (nearest == INFINITY)
      no_matching();
    fence[at] = INFINITY;
    least = nearest;
    done[done_n++] = at;
    i = col_row[at];
    if (i < 0)
      break;
    base = least - (sign * cost[row_arc[i]] - v[at]);
  }
  for (int32_t j = 0; j < cols; j++) {
    if (fence[j] == 0)
      dist[j] = INFINITY;
    fence[j] = 0;
  }
  match_path(f, done_n, least);
}

/* Sparse square problems start from the refinement instead: its prices for
 * the costs rounded to integers are within a rounding of the float ones, so
 * that it leaves free only the rows whose float choice differs (near ties),
 * each a short search away from a free column, where Jonker and
 * Volgenant's start leaves hundreds of long searches.  Rounded costs span
 * at most "resolution" steps, few enough that the refinement's prices stay
 * exact in doubles (about its nodes squared times the largest cost below
 * 2^53).  The driver runs the refinement between warm_load, which lays
 * the rounded costs out as the graph, and warm_take. */
static double warm_scale; /* of the rounded costs, or 0 when no warm start */
static int integers;      /* every cost an integer */

static double nearest(double x)
{
  return x < 0 ? -(double)(int64_t)(0.5 - x) : (double)(int64_t)(x + 0.5);
}

/* The largest rounded cost, or 0 (no warm start) */
static uint32_t warm_load(void)
{
  int64_t arcs = first[rows];
  double largest = 0;
  uint32_t finite = 0;
  integers = 1;
  for (int64_t k = 0; k < arcs; k++)
    if (sign * cost[k] < INFINITY) {
      finite++;
      largest = cost[k] > largest ? cost[k] : -cost[k] > largest ? -cost[k] : largest;
      integers &= cost[k] == nearest(cost[k]);
    }
  if (largest >= 0x1p62)
    integers = 0;
  double nodes = 2.0 * rows, resolution = 1e15 / (nodes * nodes);
  resolution = resolution < INT32_MAX / 2 ? resolution : INT32_MAX / 2;
  if (largest == 0 || resolution < 1e3 || arcs > INT32_MAX)
    return 0;
  warm_scale = resolution / largest;
  n = 2 * (uint32_t)rows;
  m = finite;
  if (!graph_allocate((uint32_t)rows, (uint32_t)rows))
    fail(asn_no_memory);
  uint32_t at = 0, widest = 0;
  for (int32_t i = 0; i < rows; i++)
    for (int64_t k = first[i]; k < first[i + 1]; k++)
      if (sign * cost[k] < INFINITY) {
        int32_t rounded = (int32_t)nearest(sign * cost[k] * warm_scale);
        widest = cost_magnitude(rounded) > widest ? cost_magnitude(rounded) : widest;
        graph_add(at++, (uint32_t)i, (uint32_t)head[k], rounded);
      }
  graph_lay_out();
  return widest;
}

static void warm_take(void)
{
  /* Integer costs keep integer prices, so that every sum the searches form
   * is exact while below 2^53. */
  for (int32_t j = 0; j < cols; j++) {
    double price = head_rhs_node[j].price / warm_scale;
    v[j] = integers ? nearest(price) : price;
  }
  /* A row keeps its column where that is its least reduced cost in doubles,
   * by the arc to it of least cost (parallel arcs). */
  for (int32_t i = 0; i < rows; i++) {
    int32_t j1 = (int32_t)matched_arc(head_lhs_node + i)->head;
    double least = INFINITY, own = INFINITY;
    int64_t own_arc = -1;
    for (int64_t k = first[i]; k < first[i + 1]; k++) {
      double h = sign * cost[k] - v[head[k]];
      least = h < least ? h : least;
      if (head[k] == j1 && h < own) {
        own = h;
        own_arc = k;
      }
    }
    if (own == least) {
      row_col[i] = j1;
      row_arc[i] = own_arc;
      col_row[j1] = i;
    }
  }
}

uint32_t float_paths_prepare(const asn_float_problem *p)
{
  check_problem(p);
  rows = (int32_t)(transposed(p) ? p->cols : p->rows);
  cols = (int32_t)(transposed(p) ? p->rows : p->cols);
  warm_scale = 0;
  if (rows == 0)
    return 0;
  sign = p->maximize ? -1.0 : 1.0;
  cost = p->costs;
  first = p->first;
  head = p->heads;
  copy_first = NULL;
  if (transposed(p)) {
    transpose(p);
    cost = copy_cost;
    first = copy_first;
    head = copy_head;
  }
  v = scratch((size_t)cols, sizeof *v);
  dist = scratch((size_t)cols, sizeof *dist);
  fence = scratch((size_t)cols, sizeof *fence);
  col_row = scratch((size_t)cols, sizeof *col_row);
  heap_at = scratch((size_t)cols, sizeof *heap_at);
  pred = scratch((size_t)cols, sizeof *pred);
  frontier = (heap){scratch((size_t)cols, sizeof(heap_entry)), 0, heap_at, 1};
  done = scratch((size_t)cols, sizeof *done);
  pred_arc = scratch((size_t)cols, sizeof *pred_arc);
  row_col = scratch((size_t)rows, sizeof *row_col);
  free_rows = scratch((size_t)rows, sizeof *free_rows);
  taken = scratch((size_t)rows, sizeof *taken);
  row_arc = scratch((size_t)rows, sizeof *row_arc);
  for (int32_t i = 0; i < rows; i++)
    row_col[i] = -1;
  for (int32_t j = 0; j < cols; j++) {
    dist[j] = INFINITY;
    col_row[j] = pred[j] = -1;
    heap_at[j] = outside;
  }
  return first && rows == cols ? warm_load() : 0;
}

void float_paths_solve(const asn_float_problem *p, int32_t *matching)
{
  for (int64_t i = 0; i < p->rows; i++)
    matching[i] = -1;
  if (rows == 0)
    return;
  if (warm_scale > 0)
    warm_take();
  else if (rows == cols)
    column_reduction();
  int32_t free_n = 0;
  for (int32_t i = 0; i < rows; i++)
    if (row_col[i] < 0)
      free_rows[free_n++] = i;
  if (warm_scale == 0)
    free_n = row_reduction(free_n);
  for (int32_t k = 0; k < free_n; k++)
    if (first)
      augment(free_rows[k]);
    else
      augment_dense(free_rows[k]);
  for (int32_t i = 0; i < rows; i++)
    if (transposed(p))
      matching[row_col[i]] = i;
    else
      matching[i] = row_col[i];
}
