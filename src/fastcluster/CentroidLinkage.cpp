// The generic agglomerative algorithm for vector data (a priority queue of each point's
// nearest candidate among the later points, checked before use) with centroid linkage.

#include <cmath>
#include <cstring>
#include <exception>
#include <new>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "fastcluster/fastcluster.h"

namespace {

struct NanDistance : std::exception {};

// A binary min-heap over point indices keyed by an external array, with decrease and
// increase of any key (positions tracked per index).
class IndexedHeap {
public:
    IndexedHeap(const std::vector<double>& keys, std::size_t count)
        : keys_(keys), heap_(count), position_(count) {
        std::iota(heap_.begin(), heap_.end(), std::size_t{0});
        std::iota(position_.begin(), position_.end(), std::size_t{0});
        for (std::size_t i = count / 2; i-- > 0;) siftDown(i);
    }
    std::size_t top() const { return heap_.front(); }
    void popTop() {
        const std::size_t last = heap_.back();
        heap_.pop_back();
        if (heap_.empty()) return;
        heap_.front() = last;
        position_[last] = 0;
        siftDown(0);
    }
    // After keys_[index] changed either way.
    void update(std::size_t index) {
        const std::size_t at = position_[index];
        siftUp(at);
        siftDown(position_[index]);
    }

private:
    // Ties go to the smaller index, so equal distances merge in a fixed order.
    bool less(std::size_t a, std::size_t b) const { return keys_[a] < keys_[b] || (keys_[a] == keys_[b] && a < b); }
    void place(std::size_t at, std::size_t index) {
        heap_[at] = index;
        position_[index] = at;
    }
    void siftUp(std::size_t at) {
        const std::size_t index = heap_[at];
        while (at > 0) {
            const std::size_t parent = (at - 1) / 2;
            if (!less(index, heap_[parent])) break;
            place(at, heap_[parent]);
            at = parent;
        }
        place(at, index);
    }
    void siftDown(std::size_t at) {
        const std::size_t index = heap_[at];
        const std::size_t size = heap_.size();
        for (;;) {
            std::size_t child = 2 * at + 1;
            if (child >= size) break;
            if (child + 1 < size && less(heap_[child + 1], heap_[child])) ++child;
            if (!less(heap_[child], index)) break;
            place(at, heap_[child]);
            at = child;
        }
        place(at, index);
    }

    const std::vector<double>& keys_;
    std::vector<std::size_t> heap_;
    std::vector<std::size_t> position_;
};

class CentroidLinkage {
public:
    CentroidLinkage(const double* features, std::size_t n, std::size_t dim)
        : n_(n), dim_(dim), centroids_(features, features + n * dim), size_(n, 1), active_(n, 1),
          nodeId_(n), neighbour_(n, 0), minDistance_(n, INFINITY) {
        std::iota(nodeId_.begin(), nodeId_.end(), std::size_t{0});
    }

    void run(double* output) {
        // The last point has no later point: it never heads a candidate pair.
        for (std::size_t x = 0; x + 1 < n_; ++x) findNeighbour(x);
        IndexedHeap queue(minDistance_, n_ - 1);
        for (std::size_t step = 0; step + 1 < n_; ++step) {
            std::size_t a = queue.top();
            std::size_t b = neighbour_[a];
            // A key is a lower bound of its point's true nearest distance: recompute until the
            // best key is current.
            while (minDistance_[a] != distance(a, b)) {
                findNeighbour(a);
                queue.update(a);
                a = queue.top();
                b = neighbour_[a];
            }
            const double delta = minDistance_[a];
            queue.popTop();

            double* row = output + 4 * step;
            const std::size_t idA = nodeId_[a];
            const std::size_t idB = nodeId_[b];
            row[0] = static_cast<double>(idA < idB ? idA : idB);
            row[1] = static_cast<double>(idA < idB ? idB : idA);
            row[2] = std::sqrt(delta);
            row[3] = static_cast<double>(size_[a] + size_[b]);

            merge(a, b);
            nodeId_[b] = n_ + step;
            active_[a] = 0;

            // Points before a that looked at a now look at the merged cluster (kept at b);
            // their keys stay lower bounds and are checked before use.
            for (std::size_t x = 0; x < a; ++x) {
                if (active_[x] && neighbour_[x] == a) neighbour_[x] = b;
            }
            // The merged centroid may now be nearer to earlier points.
            for (std::size_t x = 0; x < b; ++x) {
                if (!active_[x]) continue;
                const double d = distance(x, b);
                if (d < minDistance_[x]) {
                    minDistance_[x] = d;
                    neighbour_[x] = b;
                    queue.update(x);
                }
            }
            if (hasLaterActive(b)) {
                findNeighbour(b);
                queue.update(b);
            }
        }
    }

private:
    double distance(std::size_t x, std::size_t y) const {
        const double* p = centroids_.data() + x * dim_;
        const double* q = centroids_.data() + y * dim_;
        double sum = 0.0;
        for (std::size_t k = 0; k < dim_; ++k) {
            const double diff = p[k] - q[k];
            sum += diff * diff;
        }
        if (std::isnan(sum)) throw NanDistance();
        return sum;
    }

    bool hasLaterActive(std::size_t x) const {
        for (std::size_t y = x + 1; y < n_; ++y) {
            if (active_[y]) return true;
        }
        return false;
    }

    // The nearest active point after x (the first of equals), or none: key infinity.
    void findNeighbour(std::size_t x) {
        double best = INFINITY;
        std::size_t nearest = x;
        for (std::size_t y = x + 1; y < n_; ++y) {
            if (!active_[y]) continue;
            const double d = distance(x, y);
            if (d < best || nearest == x) {
                best = d;
                nearest = y;
            }
        }
        neighbour_[x] = nearest;
        minDistance_[x] = best;
    }

    // The size-weighted mean of the two centroids, stored at b.
    void merge(std::size_t a, std::size_t b) {
        const double wa = static_cast<double>(size_[a]);
        const double wb = static_cast<double>(size_[b]);
        const double total = wa + wb;
        double* p = centroids_.data() + a * dim_;
        double* q = centroids_.data() + b * dim_;
        for (std::size_t k = 0; k < dim_; ++k) q[k] = (wa * p[k] + wb * q[k]) / total;
        size_[b] += size_[a];
    }

    std::size_t n_;
    std::size_t dim_;
    std::vector<double> centroids_;
    std::vector<std::size_t> size_;
    std::vector<char> active_;
    std::vector<std::size_t> nodeId_;
    std::vector<std::size_t> neighbour_;
    std::vector<double> minDistance_;
};

}  // namespace

extern "C" uint32_t fastcluster_compute_centroid_linkage(const double* features, size_t n, size_t dim, double* output,
                                                         size_t outputCapacity) {
    if (features == nullptr || output == nullptr) return FASTCLUSTER_NULL_ARGUMENT;
    if (n == 0) return FASTCLUSTER_OK;
    if (dim == 0) return FASTCLUSTER_NULL_ARGUMENT;
    constexpr size_t limit = size_t{1} << 31;
    if (n >= limit || dim >= limit) return FASTCLUSTER_TOO_LARGE;
    if (outputCapacity < 4 * n - 4) return FASTCLUSTER_OUTPUT_TOO_SMALL;
    if (n == 1) return FASTCLUSTER_OK;
    try {
        CentroidLinkage linkage(features, n, dim);
        linkage.run(output);
        return FASTCLUSTER_OK;
    } catch (const std::bad_alloc&) {
        return FASTCLUSTER_OUT_OF_MEMORY;
    } catch (const NanDistance&) {
        return FASTCLUSTER_NUMERIC_FAILURE;
    } catch (const std::exception&) {
        return FASTCLUSTER_NUMERIC_FAILURE;
    } catch (...) {
        return FASTCLUSTER_UNKNOWN_FAILURE;
    }
}
