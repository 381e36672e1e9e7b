// Independent items run side by side on a few threads, failing as running
// them one after another would.
#pragma once

#include <cstddef>
#include <functional>

namespace core {

// Runs fn(0) .. fn(count - 1) on up to `max_threads` threads, never more
// than UsableCpus(), the calling thread being one of them, and returns once
// every item begun has ended. Items begin in index order; once one fails no
// later item begins, and the failure of the lowest failing index is rethrown:
// what running them in order would throw. Fewer threads than asked (none
// could be started) only makes it slower.
void ParallelFor(std::size_t count, std::size_t max_threads,
                 const std::function<void(std::size_t)>& fn);

}  // namespace core
