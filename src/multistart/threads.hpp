// Independent tasks on several threads, each thread taking the next task
// when it is done with one.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace mixfit_cpp {

// Calls task(i) for every i below count on up to threads threads (the
// calling one included; below 1 means 1). The tasks share nothing but the
// counter that hands out the indices, so whatever each writes to its own
// slot is the same for any number of threads. The first exception a task
// throws is rethrown once every thread has joined; the other tasks still
// run.
template <class Task>
void for_each_on_threads(std::size_t count, int32_t threads, Task task) {
  std::atomic<std::size_t> next{0};
  std::mutex failing;
  std::exception_ptr failure;
  const auto work = [&] {
    for (std::size_t i = next++; i < count; i = next++) {
      try {
        task(i);
      } catch (...) {
        const std::lock_guard<std::mutex> lock(failing);
        if (!failure) failure = std::current_exception();
      }
    }
  };
  const auto wanted = std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), count);
  std::vector<std::thread> helpers;
  try {
    for (std::size_t t = 1; t < wanted; ++t) helpers.emplace_back(work);
  } catch (const std::system_error &) {
    // A thread the system refuses leaves its share to the others.
  }
  work();
  for (std::thread &t : helpers) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace mixfit_cpp
