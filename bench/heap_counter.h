// Heap accounting for the memory benchmarks: a benchmark that links heap_counter.cpp routes every
// operator new of its process through a counter, so the live and peak heap bytes can be read.
#pragma once
#include <cstddef>

namespace heapcount {

// Bytes currently held through operator new.
size_t liveBytes();
// Starts a new peak at the bytes held now, and returns them.
size_t startPeak();
// The most bytes held at once since the last startPeak.
size_t peakBytes();

}  // namespace heapcount
