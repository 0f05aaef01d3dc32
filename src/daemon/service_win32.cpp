// Win32 layer of the service module: the Service Control Manager.
#include <windows.h>
// windows.h first: the service calls need its types.
#include <winsvc.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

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

// The flag of the running service; the control handler sets it. One service per process, and it
// outlives every control the service manager can still deliver.
ShutdownFlag& service_flag() {
  static ShutdownFlag flag;
  return flag;
}

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID context) {
  const auto* flag = static_cast<const ShutdownFlag*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      // Only the flag: the service stays running until the worker has returned.
      flag->set();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

class ScmStatusReporter final : public StatusReporter {
 public:
  explicit ScmStatusReporter(SERVICE_STATUS_HANDLE handle) : handle_(handle) {}

  std::expected<void, ServiceError> start_pending() override {
    return report(SERVICE_START_PENDING, 0, 0, 10000);
  }
  std::expected<void, ServiceError> running() override {
    return report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0, 0);
  }
  std::expected<void, ServiceError> stopped(int exit_code) override {
    return report(SERVICE_STOPPED, 0, static_cast<DWORD>(exit_code), 0);
  }
  // The service stays SERVICE_RUNNING until the worker returns; no stop-pending is reported.
  void stopping(std::chrono::milliseconds) override {}

 private:
  std::expected<void, ServiceError> report(DWORD state, DWORD accepted, DWORD exit_code,
                                           DWORD wait_hint) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = accepted;
    status.dwWin32ExitCode = exit_code;
    status.dwServiceSpecificExitCode = 0;
    status.dwCheckPoint = 0;
    status.dwWaitHint = wait_hint;
    if (!::SetServiceStatus(handle_, &status))
      return std::unexpected(last_system_error());
    return {};
  }

  SERVICE_STATUS_HANDLE handle_;
};

// The service entry point; its start arguments are ignored.
void WINAPI ffi_service_main(DWORD, LPWSTR*) {
  ShutdownFlag& flag = service_flag();
  const SERVICE_STATUS_HANDLE handle =
      ::RegisterServiceCtrlHandlerExW(kServiceNameW, control_handler, &flag);
  if (handle == nullptr) {
    append_bootstrap_log(last_system_error().text());
    return;
  }
  ScmStatusReporter status(handle);
  run_service_body(status, flag);
}

}  // namespace

std::expected<void, ServiceError> install(const config::AgentConfig&) {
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
  const ScHandle service(::CreateServiceW(
      manager.get(), kServiceNameW, kDisplayNameW, 0, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
      SERVICE_ERROR_NORMAL, command_line.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service)
    return std::unexpected(last_system_error());
  return {};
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
