// The runtime channels of the user interface: dispatch, abort, approvalResponse,
// observe, state and resolveCli. Each takes the invoke's argument list and answers a
// JSON value or an error object {name, message}.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kernel/kernel.hpp"

namespace dravik::rt {

using RouteReply = std::expected<nlohmann::json, nlohmann::json>;
using KernelPtr = std::shared_ptr<const Kernel>;

// {"message": message, "name": name}
nlohmann::json route_error(std::string_view name, std::string_view message);

// Starts one run; answers its receipt. A null kernel answers KernelNotReady. Never
// yields: the store work is synchronous and the run task is spawned, not awaited.
RouteReply runtime_dispatch(const KernelPtr& k, const nlohmann::json& args);

boost::asio::awaitable<RouteReply> runtime_abort(KernelPtr k, nlohmann::json args);
boost::asio::awaitable<RouteReply> runtime_approval_response(KernelPtr k, nlohmann::json args);
RouteReply runtime_observe(const KernelPtr& k, const nlohmann::json& args);
RouteReply runtime_state(const KernelPtr& k, const nlohmann::json& args);
// Needs no kernel; the look-up runs on `blocking`.
boost::asio::awaitable<RouteReply> runtime_resolve_cli(nlohmann::json args, boost::asio::any_io_executor blocking);

// Selects the route by the text after "runtime:"; an unknown one answers
// {name "Error", message "unknown runtime channel: runtime:{}"}.
boost::asio::awaitable<RouteReply> route_runtime(KernelPtr k, std::string op, nlohmann::json args,
                                                 boost::asio::any_io_executor blocking);

}  // namespace dravik::rt
