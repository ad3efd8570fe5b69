#ifndef SONWRIGHT_FASTCLUSTER_H
#define SONWRIGHT_FASTCLUSTER_H
/* Agglomerative clustering of vectors by centroid linkage, behind a plain C interface.
 *
 *     double linkage[4 * (n - 1)];
 *     uint32_t status = fastcluster_compute_centroid_linkage(features, n, dim, linkage, 4 * (n - 1));
 *
 * The linkage is the generic agglomerative algorithm for vector data: it keeps the n centroids
 * (O(n·dim) memory, no distance matrix), recomputes centroid distances as it needs them and
 * checks each candidate pair before merging it, which centroid linkage requires because a
 * merge can bring another pair closer (it is not reducible). Distances are Euclidean between
 * centroids, computed squared; the merged centroid is the size-weighted mean of the two.
 *
 * Output: n − 1 rows of four doubles in the layout of SciPy's linkage matrix: the smaller and
 * the larger node id, the height (the Euclidean distance of the merge) and the size of the new
 * cluster. Node ids 0 … n − 1 are the points, node n + i the cluster of row i. Rows are in
 * merge order; heights need not increase (inversions).
 *
 * Thread safety: no shared state; calls may run concurrently on separate buffers. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    FASTCLUSTER_OK = 0,               /* done, or nothing to do (n = 0 or n = 1) */
    FASTCLUSTER_NULL_ARGUMENT = 1,    /* a null pointer, or dim = 0 */
    FASTCLUSTER_TOO_LARGE = 2,        /* n or dim at least 2^31 */
    FASTCLUSTER_OUTPUT_TOO_SMALL = 3, /* capacity below 4n − 4 doubles */
    FASTCLUSTER_OUT_OF_MEMORY = 4,
    FASTCLUSTER_NUMERIC_FAILURE = 5,  /* a distance evaluated to NaN, or another standard failure */
    FASTCLUSTER_UNKNOWN_FAILURE = 255
};

/* Checks, in this order: null features or output (1), n = 0 (0, nothing written), dim = 0 (1),
 * n or dim ≥ 2^31 (2), capacity < 4n − 4 (3), n = 1 (0, nothing written); then the linkage
 * (0), out of memory (4), a NaN distance or another standard failure (5), anything else (255).
 * Only the first 4n − 4 doubles of `output` are written. */
uint32_t fastcluster_compute_centroid_linkage(const double* features, size_t n, size_t dim, double* output,
                                              size_t outputCapacity);

#ifdef __cplusplus
}
#endif

#endif
