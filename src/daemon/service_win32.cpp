// Win32 layer of the service module: the Service Control Manager.
#include <windows.h>
// windows.h first: the service calls need its types.
#include <winsvc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/agent_config.h"
#include "daemon/service_body.h"
#include "system/launch.h"
#include "system/wide_text.h"

namespace velmora::daemon::windows_service {
namespace {

constexpr wchar_t kServiceNameW[] = L"velmoraagent";
constexpr wchar_t kDisplayNameW[] = L"Velmora Host Agent Service";
constexpr wchar_t kRequiredPrefix[] = L"C:\\PROGRAMDATA\\TANDREL\\VELMORA\\";
constexpr wchar_t kExtendedPrefix[] = L"\\\\?\\";

// The service manager's error: the system's own text for the code.
ServiceError system_error(DWORD code) {
  return ServiceError::system({static_cast<int>(code), std::system_category()},
                              system::system_error_text(code));
}

ServiceError last_system_error() {
  return system_error(::GetLastError());
}

struct ScHandleCloser {
  void operator()(SC_HANDLE h) const { ::CloseServiceHandle(h); }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScHandleCloser>;

std::expected<std::wstring, ServiceError> running_executable() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0)
      return std::unexpected(last_system_error());
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Links resolved, absolute, in the "\\?\" form.
std::expected<std::wstring, ServiceError> canonical(const std::wstring& path) {
  auto found = system::final_path(path);
  if (!found)
    return std::unexpected(system_error(static_cast<DWORD>(found.error().value())));
  return *found;
}

std::expected<SERVICE_STATUS_PROCESS, ServiceError> query_status(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                              sizeof status, &needed)) {
    return std::unexpected(last_system_error());
  }
  return status;
}

// How long the service manager is told to wait for the next sign of progress while a stop
// drains: the time left plus this margin for the report of the commands that end last.
constexpr std::chrono::milliseconds kStopMargin = std::chrono::seconds(30);
// Before the worker has said how long it will take.
constexpr std::chrono::milliseconds kFirstStopHint = std::chrono::seconds(10);

class ScmStatusReporter final : public StatusReporter {
 public:
  void attach(SERVICE_STATUS_HANDLE handle) {
    const std::scoped_lock lock(mutex_);
    handle_ = handle;
  }

  std::expected<void, ServiceError> start_pending() override {
    return report(SERVICE_START_PENDING, 0, 10000);
  }
  std::expected<void, ServiceError> running() override { return report(SERVICE_RUNNING, 0, 0); }
  std::expected<void, ServiceError> stopped(int exit_code) override {
    return report(SERVICE_STOPPED, static_cast<DWORD>(exit_code), 0);
  }
  // Stop-pending with a new checkpoint each time, so that the service manager (and an MSI upgrade
  // waiting on it) sees the drain progress instead of a service that ignores its stop.
  void stopping(std::chrono::milliseconds remaining) override {
    const auto hint = std::min<std::chrono::milliseconds>(remaining + kStopMargin,
                                                          std::chrono::milliseconds(0x7fffffff));
    (void)report(SERVICE_STOP_PENDING, 0, static_cast<DWORD>(hint.count()));
  }
  void stop_requested() {
    (void)report(SERVICE_STOP_PENDING, 0, static_cast<DWORD>(kFirstStopHint.count()));
  }

 private:
  std::expected<void, ServiceError> report(DWORD state, DWORD exit_code, DWORD wait_hint) {
    const std::scoped_lock lock(mutex_);
    // Once stopped, a late stop control changes nothing; once stopping, never running again.
    if (handle_ == nullptr || state_ == SERVICE_STOPPED ||
        (state_ == SERVICE_STOP_PENDING && state == SERVICE_RUNNING)) {
      return {};
    }
    checkpoint_ =
        state == SERVICE_STOP_PENDING || state == SERVICE_START_PENDING ? checkpoint_ + 1 : 0;
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    // Pre-shutdown: the system waits for the drain (up to the pre-shutdown time-out install-service
    // sets) where a plain shutdown would give the service only seconds.
    status.dwControlsAccepted =
        state == SERVICE_RUNNING
            ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN
            : 0;
    status.dwWin32ExitCode = exit_code;
    status.dwCheckPoint = checkpoint_;
    status.dwWaitHint = wait_hint;
    if (!::SetServiceStatus(handle_, &status))
      return std::unexpected(last_system_error());
    state_ = state;
    return {};
  }

  std::mutex mutex_;
  SERVICE_STATUS_HANDLE handle_ = nullptr;  // guarded by mutex_
  DWORD state_ = 0;                         // guarded by mutex_
  DWORD checkpoint_ = 0;                    // guarded by mutex_
};

// The running service: its flag and reporter. One service per process, and it outlives every
// control the service manager can still deliver.
struct RunningService {
  ShutdownFlag flag;
  ScmStatusReporter status;
};

RunningService& running_service() {
  static RunningService service;
  return service;
}

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto* service = static_cast<RunningService*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN:
      service->flag.set();
      service->status.stop_requested();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// The service entry point; its start arguments are ignored.
void WINAPI ffi_service_main(DWORD, LPWSTR*) {
  RunningService& service = running_service();
  const SERVICE_STATUS_HANDLE handle =
      ::RegisterServiceCtrlHandlerExW(kServiceNameW, control_handler, &service);
  if (handle == nullptr) {
    append_bootstrap_log(last_system_error().text());
    return;
  }
  service.status.attach(handle);
  run_service_body(service.status, service.flag);
}

// After a crash (the process ended without reporting stopped) the service manager starts the
// agent again: after one minute, twice more, the count starting afresh after a day without one.
// A stop with an error (a configuration that does not load) is not a crash and is not retried.
// The pre-shutdown time-out covers the longest drain a stop may wait for.
std::expected<void, ServiceError> configure_recovery(SC_HANDLE service,
                                                     std::uint64_t max_wait_seconds) {
  std::array<SC_ACTION, 3> actions{};
  for (SC_ACTION& action : actions)
    action = {SC_ACTION_RESTART, 60000};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = 86400;
  failure.cActions = static_cast<DWORD>(actions.size());
  failure.lpsaActions = actions.data();
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure))
    return std::unexpected(last_system_error());
  const std::uint64_t preshutdown_ms =
      std::min<std::uint64_t>((max_wait_seconds + 30) * 1000, 0xffffffffu);
  SERVICE_PRESHUTDOWN_INFO preshutdown{static_cast<DWORD>(preshutdown_ms)};
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown))
    return std::unexpected(last_system_error());
  return {};
}

}  // namespace

std::expected<void, ServiceError> install(const config::AgentConfig& config) {
  auto exe = running_executable();
  if (!exe)
    return std::unexpected(exe.error());
  auto path = canonical(*exe);
  if (!path)
    return std::unexpected(path.error());
  const std::optional<std::string> utf8 = system::narrow(*path);
  if (!utf8) {
    return std::unexpected(ServiceError::message(
        "Service binary path contains non-Unicode characters: " + system::narrow_lossy(*path)));
  }
  std::wstring upper = *path;
  ::CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
  if (upper.starts_with(kExtendedPrefix))
    upper.erase(0, std::wstring_view(kExtendedPrefix).size());
  if (!upper.starts_with(kRequiredPrefix)) {
    return std::unexpected(ServiceError::message(
        "Refusing to register service binary from a potentially writable location: " + *utf8 +
        ". Install under " + system::narrow_lossy(kRequiredPrefix) + " first."));
  }
  const ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!manager)
    return std::unexpected(last_system_error());
  system::LaunchOptions service_program;
  service_program.program = *path;
  service_program.args = {"run-as-service"};
  const std::wstring command_line = system::command_line(service_program);
  const ScHandle service(
      ::CreateServiceW(manager.get(), kServiceNameW, kDisplayNameW, SERVICE_CHANGE_CONFIG,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                       command_line.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service)
    return std::unexpected(last_system_error());
  return configure_recovery(service.get(), config.kill_agent_max_wait_time_seconds);
}

std::expected<void, ServiceError> uninstall(system::Clock& clock) {
  const ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager)
    return std::unexpected(last_system_error());
  const ScHandle service(
      ::OpenServiceW(manager.get(), kServiceNameW, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (!service)
    return std::unexpected(last_system_error());
  auto status = query_status(service.get());
  if (!status)
    return std::unexpected(status.error());
  if (status->dwCurrentState != SERVICE_STOPPED) {
    if (status->dwCurrentState != SERVICE_STOP_PENDING) {
      SERVICE_STATUS ignored{};
      if (!::ControlService(service.get(), SERVICE_CONTROL_STOP, &ignored)) {
        return std::unexpected(last_system_error());
      }
    }
    const auto started = clock.now();
    for (;;) {
      clock.sleep_for(std::chrono::milliseconds(500));
      status = query_status(service.get());
      if (!status)
        return std::unexpected(status.error());
      if (status->dwCurrentState == SERVICE_STOPPED)
        break;
      if (clock.now() - started > std::chrono::seconds(30)) {
        return std::unexpected(ServiceError::message("Timed out waiting for service to stop"));
      }
    }
  }
  if (!::DeleteService(service.get()))
    return std::unexpected(last_system_error());
  return {};
}

std::expected<RunOutcome, ServiceError> try_run() {
  std::wstring name = kServiceNameW;
  const SERVICE_TABLE_ENTRYW table[] = {{name.data(), ffi_service_main}, {nullptr, nullptr}};
  if (::StartServiceCtrlDispatcherW(table))
    return RunOutcome::RanAsService;
  const DWORD error = ::GetLastError();
  if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
    return RunOutcome::NotStartedByServiceManager;
  }
  return std::unexpected(system_error(error));
}

}  // namespace velmora::daemon::windows_service
