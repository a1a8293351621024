// The machinery behind the dispatcher's table: one row per command (name, argument keys,
// execution class, handler) and the generic argument readers that turn a call's payload into
// the handler's typed parameters with the front end's exact error texts.
//
// Reading is the same for every command and every class: arguments are read one at a time in
// the order of the handler's parameters; the first that cannot be read ends the call with its
// error and the handler does not run. A row is built at compile time by `sync<&handler>`,
// `async<&handler>` or `pool<&handler>`; a row whose keys do not match the handler's
// parameters does not compile.
//
// Only the table's unit, the dispatcher's unit and tests include this header. It needs the
// coroutine type but none of the runtime: the table's unit instantiates the readers, the
// dispatcher's unit the coroutines, so the two compile side by side.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "commands/context.hpp"
#include "dorv/common/json_read.hpp"
#include "dorv/shell/app.hpp"
#include "dorv/shell/ipc.hpp"
#include "lib/dispatcher.hpp"

namespace dorv::app {

// ---- error texts of argument reading ----

// "invalid args `{key}` for command `{command}`: {message}"
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view message);
// "command {command} missing required key {key}"
std::string missing_key_text(std::string_view command, std::string_view key);
// "command {command} expected a value for key {key} but the IPC call used a bytes payload"
std::string bytes_payload_text(std::string_view command, std::string_view key);
// "invalid channel value `{value}`, expected a string in the `__CHANNEL__:ID` format"
std::string invalid_channel_text(std::string_view value);

// The value of `key` in the call's arguments: the value, nullptr when the key is absent (or
// the payload is JSON but not an object), or the wrapped bytes-payload error.
Result<const Json*> find_argument(std::string_view command, const shell::Payload& payload,
                                  std::string_view key);

// A channel argument: a required string "__CHANNEL__:<n>".
Result<shell::Channel> read_channel_argument(const CommandContext& context, std::string_view key,
                                             const Json* value);

// The error of a state argument whose type the shell does not manage.
std::string state_missing_text(std::string_view command, std::string_view type);

// ---- rows ----

// What reading the arguments and calling the handler gives: the finished answer (sync
// handlers, argument errors, plain async handlers), a task to await, or blocking work for
// the pool.
using CommandTask = boost::asio::awaitable<Result<Json>>;  // = rt::Task<Result<Json>>
using PoolWork = std::function<Result<Json>()>;
using Prepared = std::variant<Result<Json>, CommandTask, PoolWork>;

inline constexpr std::size_t kMaxArguments = 8;

struct ArgumentKeys {
  std::array<std::string_view, kMaxArguments> names{};
  std::size_t count = 0;
  constexpr ArgumentKeys() = default;
  constexpr ArgumentKeys(std::initializer_list<std::string_view> keys) {
    if (keys.size() > kMaxArguments) throw "too many argument keys";
    for (auto key : keys) names[count++] = key;
  }
  constexpr std::span<const std::string_view> span() const { return {names.data(), count}; }
};

struct CommandSpec {
  std::string_view name;
  Exec exec = Exec::Sync;
  ArgumentKeys keys;
  // async, pool rows whose handler is blocking work: the answer when that work throws,
  // formatted with the cause ("download task failed: {}").
  std::string_view pool_failure;
  Prepared (*prepare)(const CommandContext&, const shell::Payload&, const ArgumentKeys&) = nullptr;
  // pool rows whose work may wait seconds or longer: run on the long-wait pool, so they
  // never take the threads that short commands need.
  bool long_wait = false;
};

// The 88 commands of the front end's contract, in its order (lib/command_table.cpp).
std::span<const CommandSpec> command_table();

// Runs one call through `table`: false when the name is none of the table's.
bool dispatch(std::span<const CommandSpec> table, shell::InvokeRequest& request);

// ---- templates ----

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
struct IsTask : std::false_type {};
template <class T, class Executor>
struct IsTask<boost::asio::awaitable<T, Executor>> : std::true_type {};

template <class F>
struct HandlerTraits;
template <class R, class... Ps>
struct HandlerTraits<R (*)(const CommandContext&, Ps...)> {
  using Return = R;
  using Params = std::tuple<std::decay_t<Ps>...>;
  static constexpr std::size_t keyed = ((IsSharedPtr<std::decay_t<Ps>>::value ? 0 : 1) + ... + 0);
};

// Reads one parameter of type P into `out`; on failure sets `error` and answers false.
template <class P>
bool read_parameter(const CommandContext& context, const shell::Payload& payload,
                    const ArgumentKeys& keys, std::size_t& key_index, std::optional<P>& out,
                    std::string& error) {
  if constexpr (IsSharedPtr<P>::value) {
    using State = typename P::element_type;
    auto state = context.app ? context.app->template state<State>() : nullptr;
    if (!state) {
      error = state_missing_text(context.command, typeid(State).name());
      return false;
    }
    out = std::move(state);
    return true;
  } else {
    std::string_view key = keys.names[key_index++];
    auto found = find_argument(context.command, payload, key);
    if (!found) {
      error = std::move(found).error();
      return false;
    }
    const Json* value = *found;
    if constexpr (std::is_same_v<P, shell::Channel>) {
      auto channel = read_channel_argument(context, key, value);
      if (!channel) {
        error = std::move(channel).error();
        return false;
      }
      out = std::move(*channel);
      return true;
    } else if constexpr (IsOptional<P>::value) {
      if (value == nullptr || value->is_null()) {
        out = P{};
        return true;
      }
      typename P::value_type inner{};
      if (auto status = json_read::read(*value, inner); !status) {
        error = invalid_args_text(key, context.command, status.error());
        return false;
      }
      out = P{std::move(inner)};
      return true;
    } else {
      if (value == nullptr) {
        error = invalid_args_text(key, context.command, missing_key_text(context.command, key));
        return false;
      }
      P inner{};
      if (auto status = json_read::read(*value, inner); !status) {
        error = invalid_args_text(key, context.command, status.error());
        return false;
      }
      out = std::move(inner);
      return true;
    }
  }
}

template <class... Ps, std::size_t... I>
Result<std::tuple<Ps...>> read_parameters(const CommandContext& context,
                                          const shell::Payload& payload, const ArgumentKeys& keys,
                                          std::index_sequence<I...>) {
  // The values come from the page: an argument error names the key, the field and the kind
  // of a wrong value, never the value.
  json_read::ValuesUnquoted unquoted;
  std::tuple<std::optional<Ps>...> slots;
  std::string error;
  [[maybe_unused]] std::size_t key_index = 0;
  bool ok =
      (read_parameter<Ps>(context, payload, keys, key_index, std::get<I>(slots), error) && ...);
  if (!ok) return Err(std::move(error));
  return std::tuple<Ps...>{std::move(*std::get<I>(slots))...};
}

template <auto Handler, Exec Class>
Prepared prepare(const CommandContext& context, const shell::Payload& payload,
                 const ArgumentKeys& keys) {
  using Traits = HandlerTraits<decltype(Handler)>;
  auto arguments = [&]<class... Ps>(std::tuple<Ps...>*) {
    return read_parameters<Ps...>(context, payload, keys, std::index_sequence_for<Ps...>{});
  }(static_cast<typename Traits::Params*>(nullptr));
  if (!arguments) return Prepared{std::in_place_index<0>, Err(std::move(arguments).error())};

  if constexpr (IsTask<typename Traits::Return>::value) {
    return std::apply(
        [&](auto&... values) {
          return Prepared{std::in_place_index<1>, Handler(context, std::move(values)...)};
        },
        *arguments);
  } else if constexpr (Class == Exec::AsyncPool) {
    // The context and the arguments move into the work; it runs on the blocking pool.
    return Prepared{
        std::in_place_index<2>, PoolWork([context, values = std::move(*arguments)]() mutable {
          return std::apply([&](auto&... v) { return Handler(context, std::move(v)...); }, values);
        })};
  } else {
    return std::apply(
        [&](auto&... values) {
          return Prepared{std::in_place_index<0>, Handler(context, std::move(values)...)};
        },
        *arguments);
  }
}

template <auto Handler>
consteval void check_row(Exec exec, const ArgumentKeys& keys) {
  using Traits = HandlerTraits<decltype(Handler)>;
  static_assert(std::is_same_v<typename Traits::Return, Result<Json>> ||
                    std::is_same_v<typename Traits::Return, CommandTask>,
                "a command handler returns Result<Json> or rt::Task<Result<Json>>");
  if (keys.count != Traits::keyed) throw "the argument keys do not match the handler's parameters";
  if (exec == Exec::Sync && IsTask<typename Traits::Return>::value)
    throw "a sync command cannot return a task";
}

}  // namespace detail

// A command that runs on the calling thread and answers before `invoke_handler` returns.
template <auto Handler>
consteval CommandSpec sync(std::string_view name, ArgumentKeys keys = {}) {
  detail::check_row<Handler>(Exec::Sync, keys);
  return CommandSpec{name, Exec::Sync, keys, {}, &detail::prepare<Handler, Exec::Sync>};
}

// A command that runs as a task on the runtime: its arguments are read inside the task.
template <auto Handler>
consteval CommandSpec async(std::string_view name, ArgumentKeys keys = {}) {
  detail::check_row<Handler>(Exec::Async, keys);
  return CommandSpec{name, Exec::Async, keys, {}, &detail::prepare<Handler, Exec::Async>};
}

// An async command whose work runs on the blocking pool. A handler returning Result<Json>
// runs there whole and `failure` (with the cause in its "{}") answers when it throws; a
// handler returning a task moves its own heavy part with `run_pool_work`.
template <auto Handler>
consteval CommandSpec pool(std::string_view name, ArgumentKeys keys, std::string_view failure) {
  detail::check_row<Handler>(Exec::AsyncPool, keys);
  return CommandSpec{name, Exec::AsyncPool, keys, failure,
                     &detail::prepare<Handler, Exec::AsyncPool>};
}

// A pool command whose work may wait seconds or longer (a stream, a download, a server start
// waiting for its turn): it runs on the long-wait pool.
template <auto Handler>
consteval CommandSpec long_pool(std::string_view name, ArgumentKeys keys, std::string_view failure) {
  CommandSpec row = pool<Handler>(name, keys, failure);
  row.long_wait = true;
  return row;
}

}  // namespace dorv::app
