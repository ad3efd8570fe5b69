/* The C entry of the centroid linkage seen from C: its status table, and that its memory grows
 * with n·dim (the process's address space is capped a little above what it uses, far below
 * the 64 MB a distance matrix of 4,000 points would take). Exits 0 when every check holds. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include "fastcluster/fastcluster.h"

static int failures = 0;

static void expect(const char* what, uint32_t status, uint32_t expected) {
    if (status != expected) {
        fprintf(stderr, "%s: status %u, expected %u\n", what, (unsigned)status, (unsigned)expected);
        ++failures;
    }
}

/* Kilobytes of address space this process uses now. */
static long addressSpaceKilobytes(void) {
    FILE* status = fopen("/proc/self/status", "r");
    char line[256];
    long kilobytes = -1;
    if (status == NULL) return -1;
    while (fgets(line, sizeof line, status) != NULL) {
        if (strncmp(line, "VmSize:", 7) == 0) kilobytes = strtol(line + 7, NULL, 10);
    }
    fclose(status);
    return kilobytes;
}

int main(void) {
    double points[6] = {0.0, 0.0, 3.0, 4.0, 0.0, 1.0};
    double output[8];
    const double untouched = -7.0;
    size_t i;

    expect("null features", fastcluster_compute_centroid_linkage(NULL, 3, 2, output, 8), 1);
    expect("null output", fastcluster_compute_centroid_linkage(points, 3, 2, NULL, 8), 1);
    expect("n = 0", fastcluster_compute_centroid_linkage(points, 0, 2, output, 0), 0);
    expect("dim = 0", fastcluster_compute_centroid_linkage(points, 3, 0, output, 8), 1);
    /* Refused before anything is read or allocated. */
    expect("n = 2^31", fastcluster_compute_centroid_linkage(points, (size_t)1 << 31, 1, output, 8), 2);
    expect("dim = 2^31", fastcluster_compute_centroid_linkage(points, 2, (size_t)1 << 31, output, 8), 2);
    expect("small capacity", fastcluster_compute_centroid_linkage(points, 3, 2, output, 7), 3);
    for (i = 0; i < 8; ++i) output[i] = untouched;
    expect("n = 1", fastcluster_compute_centroid_linkage(points, 1, 2, output, 0), 0);
    if (output[0] != untouched) {
        fprintf(stderr, "n = 1 wrote its output\n");
        ++failures;
    }

    /* (0,0) and (0,1) merge at 1; their centroid (0, 0.5) meets (3,4) at sqrt(9 + 12.25). */
    expect("three points", fastcluster_compute_centroid_linkage(points, 3, 2, output, 8), 0);
    if (output[0] != 0.0 || output[1] != 2.0 || output[2] != 1.0 || output[3] != 2.0 || output[4] != 1.0 ||
        output[5] != 3.0 || fabs(output[6] - sqrt(21.25)) > 1e-12 || output[7] != 3.0) {
        fprintf(stderr, "three points: [%g %g %g %g] [%g %g %g %g]\n", output[0], output[1], output[2], output[3],
                output[4], output[5], output[6], output[7]);
        ++failures;
    }
    points[3] = NAN;
    expect("a NaN coordinate", fastcluster_compute_centroid_linkage(points, 3, 2, output, 8), 5);

    {
        const size_t n = 4000, dim = 8;
        double* features = malloc(n * dim * sizeof(double));
        double* linkage = malloc(4 * (n - 1) * sizeof(double));
        long used;
        struct rlimit limit;
        if (features == NULL || linkage == NULL) return 2;
        srand(1);
        for (i = 0; i < n * dim; ++i) features[i] = (double)rand() / RAND_MAX;
        used = addressSpaceKilobytes();
        if (used > 0) {
            limit.rlim_cur = limit.rlim_max = (rlim_t)(used + 24 * 1024) * 1024;
            setrlimit(RLIMIT_AS, &limit);
        }
        expect("4,000 points within 24 MB more", fastcluster_compute_centroid_linkage(features, n, dim, linkage, 4 * (n - 1)), 0);
        if (linkage[4 * (n - 2) + 3] != (double)n) {
            fprintf(stderr, "the last merge holds %g points\n", linkage[4 * (n - 2) + 3]);
            ++failures;
        }
        free(features);
        free(linkage);
    }
    return failures == 0 ? 0 : 1;
}
