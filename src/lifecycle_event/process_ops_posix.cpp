#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "lifecycle_event/process_ops.h"
#include "logging/log.h"

namespace velmora::lifecycle_event {
namespace {

// The fields of /proc/<pid>/stat that tie a process to a group, a session and a moment.
struct ProcessStat {
  bool ended = false;  // a zombie waiting to be collected, or dead
  std::uint64_t group = 0;
  std::uint64_t session = 0;
  std::uint64_t start_time = 0;  // clock ticks after boot
};

// What a record names: see `process_group_record`.
struct GroupRecord {
  std::uint64_t group = 0;
  std::uint64_t session = 0;
  std::uint64_t start_time = 0;
  std::string boot_id;
};

// A /proc file's text (they are small and report a size of 0, so read until the end).
std::optional<std::string> read_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::string text;
  std::array<char, 1024> buffer{};
  ssize_t got = 0;
  while (text.size() < 64 * 1024 &&
         ((got = ::read(fd, buffer.data(), buffer.size())) > 0 || (got < 0 && errno == EINTR))) {
    if (got > 0) {
      text.append(buffer.data(), static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  if (got < 0) {
    return std::nullopt;
  }
  return text;
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// The words of `text` split at `separator`.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) {
      return parts;
    }
    text.remove_prefix(at + 1);
  }
}

std::optional<ProcessStat> read_stat(std::uint64_t pid) {
  const auto text = read_proc_file(fmt::format("/proc/{}/stat", pid));
  if (!text) {
    return std::nullopt;
  }
  // The command name may hold anything, ")" and blanks included: the fields follow the last ")".
  const std::size_t name_end = text->rfind(") ");
  if (name_end == std::string::npos) {
    return std::nullopt;
  }
  // Field 3 (the state) is the first word; the group is field 5, the session 6, the start 22.
  const auto fields = split(std::string_view(*text).substr(name_end + 2), ' ');
  if (fields.size() < 20) {
    return std::nullopt;
  }
  const auto group = parse_number(fields[2]);
  const auto session = parse_number(fields[3]);
  const auto start_time = parse_number(fields[19]);
  if (!group || !session || !start_time) {
    return std::nullopt;
  }
  const bool ended = fields[0] == "Z" || fields[0] == "X";
  return ProcessStat{ended, *group, *session, *start_time};
}

// Start times count from boot, so a record from before a reboot says nothing about today's
// processes.
std::optional<std::string> boot_id() {
  auto text = read_proc_file("/proc/sys/kernel/random/boot_id");
  if (!text) {
    return std::nullopt;
  }
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) {
    text->pop_back();
  }
  if (text->empty()) {
    return std::nullopt;
  }
  return text;
}

std::optional<GroupRecord> parse_record(std::string_view record) {
  const auto parts = split(record, ':');
  if (parts.size() != 4 || parts[3].empty()) {
    return std::nullopt;
  }
  const auto group = parse_number(parts[0]);
  const auto session = parse_number(parts[1]);
  const auto start_time = parse_number(parts[2]);
  // Group 0 and 1 would mean the caller's own group and init's.
  if (!group || *group < 2 || *group > static_cast<std::uint64_t>(INT32_MAX) || !session ||
      !start_time) {
    return std::nullopt;
  }
  return GroupRecord{*group, *session, *start_time, std::string(parts[3])};
}

struct DirClose {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

void signal_group(std::optional<std::uint32_t> pid, int signal, std::string_view zero_warning) {
  if (!pid) {
    return;
  }
  if (*pid == 0) {
    logging::warn(zero_warning);
    return;
  }
  // A group that is already gone is the "cannot be opened" case: nothing to do.
  if (::kill(-static_cast<pid_t>(*pid), signal) != 0 && errno != ESRCH) {
    logging::warn("TerminateProcess failed", {{"pid", *pid}});
  }
}

}  // namespace

void kill_process_group(std::optional<std::uint32_t> pid) {
  signal_group(pid, SIGTERM, "Refusing to signal process group 0 (would kill own group)");
}

void force_kill_process_group(std::optional<std::uint32_t> pid) {
  signal_group(pid, SIGKILL, "Refusing to SIGKILL process group 0 (would kill own group)");
}

std::optional<std::string> process_group_record(std::uint32_t pid) {
  const auto stat = read_stat(pid);
  const auto boot = boot_id();
  if (!stat || !boot || stat->group != pid) {
    return std::nullopt;
  }
  return fmt::format("{}:{}:{}:{}", stat->group, stat->session, stat->start_time, *boot);
}

RecordedGroupEnd end_recorded_process_group(std::string_view record) {
  const auto recorded = parse_record(record);
  if (!recorded) {
    return RecordedGroupEnd::NotOurs;
  }
  const auto boot = boot_id();
  if (!boot) {
    return RecordedGroupEnd::NotOurs;
  }
  if (*boot != recorded->boot_id) {
    return RecordedGroupEnd::Gone;
  }
  // A number is not handed out again while a group of that number has members. So a group
  // whose every member shares the recorded session and started no earlier than the recorded
  // leader (the leader itself, if still there, exactly then) is the one that was recorded.
  const std::unique_ptr<DIR, DirClose> proc(::opendir("/proc"));
  if (!proc) {
    return RecordedGroupEnd::NotOurs;
  }
  std::size_t members = 0;
  while (const dirent* entry = ::readdir(proc.get())) {
    const auto pid = parse_number(entry->d_name);
    if (!pid) {
      continue;
    }
    const auto stat = read_stat(*pid);
    if (!stat || stat->group != recorded->group) {
      continue;  // ended meanwhile, or another group
    }
    // A zombie can no longer change the host, but it still tells whose group this is.
    if (!stat->ended) {
      ++members;
    }
    if (stat->session != recorded->session || stat->start_time < recorded->start_time ||
        (*pid == recorded->group && stat->start_time != recorded->start_time)) {
      return RecordedGroupEnd::NotOurs;
    }
  }
  if (members == 0) {
    return RecordedGroupEnd::Gone;
  }
  if (::kill(-static_cast<pid_t>(recorded->group), SIGKILL) != 0) {
    return errno == ESRCH ? RecordedGroupEnd::Gone : RecordedGroupEnd::NotOurs;
  }
  return RecordedGroupEnd::Ended;
}

}  // namespace velmora::lifecycle_event
