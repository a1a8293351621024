// The dispatcher's runner: recognition, the three execution classes and the answers. This is
// the one unit that instantiates the command coroutines; the table with its argument readers
// is compiled beside it (lib/command_table.cpp).
#include "lib/dispatcher.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <unordered_map>

#include "commands/pool_work.hpp"
#include "dorv/common/log.hpp"
#include "dorv/common/long_wait_pool.hpp"
#include "dorv/common/runtime.hpp"
#include "lib/command_table.hpp"

namespace dorv::app {

namespace {

// The logger is created on the first call, and the language runs that initialisation once even
// when several threads arrive together.
const std::shared_ptr<spdlog::logger>& logger() {
  static auto logger = log::logger("dorv_desktop_lib::dispatcher");
  return logger;
}

// The exception is rethrown only so its type can be inspected: a `std::exception` gives its
// `what()` text and anything else gives "unknown exception". Every caller here passes a pointer
// taken from a `catch`, so it is never null.
std::string describe_exception(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// A handler that throws outside its pool work still gets one answer, never a hung call.
std::string handler_failure_text(std::string_view command, std::exception_ptr error) {
  // For example, `open_path` throwing `std::runtime_error("boom")` is answered with "open_path
  // failed: boom".
  return fmt::format("{} failed: {}", command, describe_exception(error));
}

// Every finished call goes through here, and it ends in exactly one of resolve or reject.
void answer(const shell::Responder& responder, const Result<Json>& result) {
  if (result)
    responder.resolve(*result);
  else
    responder.reject(result.error());
}

// `format` is the row's `pool_failure` text. It is known only at run time, hence `fmt::runtime`.
// For example, "download task failed: {}" with a cause of "disk full" becomes "download task
// failed: disk full".
Result<Json> pool_failure(std::string_view format, std::exception_ptr error) {
  return Err(fmt::format(fmt::runtime(format), describe_exception(error)));
}

rt::Task<Result<Json>> perform(const CommandSpec& row, const CommandContext& context,
                               const shell::Payload& payload) {
  // This is held in an `optional` so the `try` can fill it and the code after the `try` can tell
  // whether it did.
  std::optional<Prepared> prepared;
  std::exception_ptr failure;
  try {
    prepared.emplace(row.prepare(context, payload, row.keys));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return Err(handler_failure_text(row.name, failure));

  // A finished answer, either an argument error or a plain handler's result, is returned without
  // suspending.
  if (auto* done = std::get_if<0>(&*prepared)) co_return std::move(*done);

  // The handler's coroutine was created inside `prepare` but has not run yet. Awaiting it runs it,
  // and a throw from its body becomes "<command> failed: <cause>".
  if (auto* task = std::get_if<1>(&*prepared)) {
    std::optional<Result<Json>> result;
    try {
      result.emplace(co_await std::move(*task));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) co_return Err(handler_failure_text(row.name, failure));
    co_return std::move(*result);
  }

  std::optional<Result<Json>> result;
  try {
    // The work is pool work because only `pool` and `long_pool` rows with a non-task handler yield
    // index 2. `long_wait` picks the long-wait pool, so streams and downloads never hold the
    // threads that short commands need.
    auto work = std::move(std::get<2>(*prepared));
    if (row.long_wait) {
      result.emplace(co_await rt::run_long_blocking(std::move(work)));
    } else {
      result.emplace(co_await rt::run_blocking(std::move(work)));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // When pool work throws, the row's own failure text answers, not the generic "<command> failed"
  // text.
  if (failure) co_return pool_failure(row.pool_failure, failure);
  co_return std::move(*result);
}

// The task of one async call: owns the context, the payload and the responder until the
// command has answered.
rt::Task<void> run_call(const CommandSpec* row, CommandContext context, shell::Payload payload,
                        shell::Responder responder) {
  // `context` and `payload` are passed by reference, which holds because they live in this
  // coroutine's frame until `perform` completes. `row` points into the static table.
  Result<Json> result = co_await perform(*row, context, payload);
  answer(responder, result);
}

const CommandSpec* find(std::span<const CommandSpec> table, std::string_view name) {
  // This is a linear scan, so it works on any table a caller passes in, including tests' tables.
  // The first row with the name wins.
  for (const auto& row : table)
    if (row.name.size() == name.size() && row.name == name) return &row;
  return nullptr;
}

const CommandSpec* find_command(std::string_view name) {
  // Built once; lookups allocate nothing.
  static const auto* index = [] {
    auto* map = new std::unordered_map<std::string_view, const CommandSpec*>;
    for (const auto& row : command_table()) map->emplace(row.name, &row);
    return map;
  }();
  auto it = index->find(name);
  return it == index->end() ? nullptr : it->second;
}

// An unknown name returns false and leaves the request untouched, including its responder.
bool run(const CommandSpec* row, shell::InvokeRequest& request) {
  if (row == nullptr) return false;
  CommandContext context{row->name, request.app, request.webview_label};
  // Sync rows are prepared and answered on the calling thread. `std::get<0>` cannot fail here:
  // `check_row` rejects sync rows with task handlers, so `prepare<_, Exec::Sync>` yields only
  // index 0, and that index carries argument errors too.
  if (row->exec == Exec::Sync) {
    Result<Json> result = Err(std::string());
    try {
      auto prepared = row->prepare(context, request.payload, row->keys);
      result = std::move(std::get<0>(prepared));
    } catch (...) {
      result = Err(handler_failure_text(row->name, std::current_exception()));
    }
    answer(request.responder, result);
    return true;
  }
  logger()->trace("{}: started as a task", row->name);
  // The payload moves into the task and the responder is copied, so `request.payload` must not be
  // read after this. The function returns true at once, and the answer comes when the task
  // finishes.
  rt::spawn(run_call(row, std::move(context), std::move(request.payload), request.responder),
            row->name);
  return true;
}

}  // namespace

// This is for task handlers that move their heavy part off the runtime. Their work always runs on
// the short blocking pool, and a throw there is answered with `failure`, formatted like a pool
// row's text.
rt::Task<Result<Json>> run_pool_work(std::string failure, std::function<Result<Json>()> work) {
  std::optional<Result<Json>> result;
  std::exception_ptr error;
  try {
    result.emplace(co_await rt::run_blocking(std::move(work)));
  } catch (...) {
    error = std::current_exception();
  }
  if (error) co_return pool_failure(failure, error);
  co_return std::move(*result);
}

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                     command, key);
}

std::string invalid_channel_text(std::string_view value) {
  return fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format", value,
                     shell::kChannelPrefix);
}

std::string state_missing_text(std::string_view command, std::string_view type) {
  int status = 0;
  // `typeid(...).name()` is a mangled name. `__cxa_demangle` returns a `malloc`ed string, which
  // `free` releases. `type` is copied only to get a terminating NUL. If demangling fails, the raw
  // name is printed.
  std::unique_ptr<char, decltype(&std::free)> readable(
      abi::__cxa_demangle(std::string(type).c_str(), nullptr, nullptr, &status), &std::free);
  return fmt::format(
      "command {} needs the managed state {}, which the application did not register", command,
      status == 0 && readable ? std::string_view(readable.get()) : type);
}

Result<const Json*> find_argument(std::string_view command, const shell::Payload& payload,
                                  std::string_view key) {
  // A bytes payload fails every keyed argument. For example: "invalid args `path` for command
  // `open_path`: command open_path expected a value for key path but the IPC call used a bytes
  // payload".
  if (std::holds_alternative<std::vector<std::uint8_t>>(payload))
    return Err(invalid_args_text(key, command, bytes_payload_text(command, key)));
  const Json& arguments = std::get<Json>(payload);
  // A non-object body reads as if every key were absent: required parameters then report a missing
  // key, and optional ones become empty.
  if (!arguments.is_object()) return nullptr;
  // The body keeps repeated members for the record readers; a repeated argument key takes
  // its last value, as a lenient parse of the body would.
  const Json* found = nullptr;
  // All members are scanned, so for `{"id":1,"id":2}` the key `id` reads as 2.
  for (const auto& [name, value] : arguments.items())
    if (name == key) found = &value;
  return found;
}

Result<shell::Channel> read_channel_argument(const CommandContext& context, std::string_view key,
                                             const Json* value) {
  if (value == nullptr)
    return Err(invalid_args_text(key, context.command, missing_key_text(context.command, key)));
  std::string text;
  if (auto status = json_read::read(*value, text); !status)
    return Err(invalid_args_text(key, context.command, status.error()));

  std::string_view prefix = shell::kChannelPrefix;
  std::string_view digits = text;
  if (!digits.starts_with(prefix)) return Err(invalid_channel_text(text));
  digits.remove_prefix(prefix.size());
  // Nineteen decimal digits are at most 9,999,999,999,999,999,999, which is below 2^64 (about
  // 1.8e19), so the loop cannot overflow. A 20-digit id is rejected even when it would fit. For
  // example, "__CHANNEL__:042" reads as 42.
  if (digits.empty() || digits.size() > 19) return Err(invalid_channel_text(text));  // fits u64
  std::uint64_t id = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return Err(invalid_channel_text(text));
    id = id * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  return context.channel(id);
}

bool dispatch(std::span<const CommandSpec> table, shell::InvokeRequest& request) {
  // Unlike `invoke_handler`, this searches the given table linearly instead of using the built
  // index.
  return run(find(table, request.command), request);
}

bool invoke_handler(shell::InvokeRequest& request) {
  return run(find_command(request.command), request);
}

std::vector<CommandInfo> command_catalog() {
  // There is one entry per row, in table order, with each row's argument keys copied out of its
  // fixed-size array.
  std::vector<CommandInfo> catalog;
  for (const auto& row : command_table()) {
    auto keys = row.keys.span();
    catalog.push_back(CommandInfo{row.name, {keys.begin(), keys.end()}, row.exec});
  }
  return catalog;
}

}  // namespace dorv::app
