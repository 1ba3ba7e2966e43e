// Runs one function on a fresh thread with a stack of a chosen size and hands its result back
// through the join. Used by the entry point, whose generated context needs a deeper stack than the
// platform's default.
#pragma once

#include <pthread.h>

#include <cstring>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace lumaro::shell {

inline constexpr size_t kContextStackBytes = 8 * 1024 * 1024;

struct StackThreadFailure {
  enum class Kind { not_created, threw };
  Kind kind;
  std::string message;  // not_created: the system's cause; threw: the exception's text
};

template <class T>
std::expected<T, StackThreadFailure> run_on_stack(size_t stack_bytes, const std::string& name,
                                                  std::function<T()> work) {
  struct Job {
    std::function<T()> work;
    std::string name;
    std::optional<T> value;
    std::string error;
  } job{std::move(work), name, std::nullopt, {}};

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int status = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (status == 0) {
    status = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
          auto* job = static_cast<Job*>(data);
          ::pthread_setname_np(::pthread_self(), job->name.substr(0, 15).c_str());
          try {
            job->value.emplace(job->work());
          } catch (const std::exception& error) {
            job->error = error.what();
          } catch (...) {
            job->error = "unknown exception";
          }
          return nullptr;
        },
        &job);
  }
  pthread_attr_destroy(&attr);
  if (status != 0) return std::unexpected(StackThreadFailure{StackThreadFailure::Kind::not_created, std::strerror(status)});
  pthread_join(thread, nullptr);
  if (!job.value) return std::unexpected(StackThreadFailure{StackThreadFailure::Kind::threw, job.error});
  return std::move(*job.value);
}

}  // namespace lumaro::shell
