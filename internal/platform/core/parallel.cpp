/*
 * Hands out indexes from one shared counter to a few threads and the caller. A failing item
 * records its index and exception, which keeps later indexes from running. The lowest failure is
 * rethrown once all threads have been joined.
 */
#include "internal/platform/core/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/platform/core/cpus.h"

namespace core {

void ParallelFor(std::size_t count, std::size_t max_threads,
                 const std::function<void(std::size_t)>& fn) {
  std::size_t workers = std::min({count, max_threads, std::size_t{UsableCpus()}});
  // Also covers a max_threads of 0: the items still run, here and in order.
  if (workers <= 1) {
    for (std::size_t i = 0; i < count; ++i) fn(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failed{count};
  std::mutex mu;
  std::exception_ptr failure;  // that of first_failed, under mu
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) {
      // Lower indexes still run, since one may fail too: after 7 fails, 3 can still replace it.
      if (i > first_failed.load()) return;
      try {
        fn(i);
      } catch (...) {
        std::lock_guard lock(mu);
        if (i < first_failed.load()) {
          first_failed = i;
          failure = std::current_exception();
        }
      }
    }
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers - 1);
    for (std::size_t t = 1; t < workers; ++t) {
      try {
        threads.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // the threads begun and this one do the rest
      }
    }
    work();
  }
  // Leaving the block above joined the threads, so failure can be read without the lock.
  if (failure) std::rethrow_exception(failure);
}

}  // namespace core
