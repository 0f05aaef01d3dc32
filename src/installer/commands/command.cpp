#include "installer/commands/command.h"

#include <nlohmann/json.hpp>

#include "system/path_text.h"

namespace velmora::installer {

namespace fs = std::filesystem;

std::expected<void, InstallerError> CleanupWriter::record(const fs::path& path) {
  std::string line = system::utf8_text(path);
  line += '\n';
  if (auto written = file_.write_all(line); !written) {
    return std::unexpected(InstallerError::io_failure(written.error(), path_.string()));
  }
  return {};
}

std::expected<void, InstallerError> CopyCommand::execute(CleanupWriter& cleanup,
                                                         FileCopier& copier) const {
  if (auto recorded = cleanup.record(destination); !recorded) {
    return recorded;
  }
  auto copied = copier.copy(source, destination, false);
  if (copied && *copied == FileCopier::Outcome::SourceIsLink) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(source, ec);
    if (ec) {
      return std::unexpected(InstallerError::io_failure(ec, source.string()));
    }
    fs::create_symlink(target, destination, ec);
    if (!ec) {
      return {};
    }
    // The link could not be made (an existing file, or no right to make links): install what it
    // points to instead.
    copied = copier.copy(source, destination, true);
  }
  if (!copied) {
    return std::unexpected(InstallerError::io_failure(
        copied.error(), source.string() + " -> " + destination.string()));
  }
  return {};
}

std::expected<void, InstallerError> MakeDirectoryCommand::execute(CleanupWriter& cleanup) const {
  std::error_code ec;
  if (fs::create_directory(directory, ec)) {
    return cleanup.record(directory);
  }
  if (!ec && !fs::is_directory(fs::symlink_status(directory, ec)) && !ec) {
    ec = std::make_error_code(std::errc::file_exists);
  }
  if (ec) {
    return std::unexpected(InstallerError::io_failure(ec, directory.string()));
  }
  return {};
}

std::expected<void, InstallerError> RemoveCommand::execute() const {
  std::error_code ec;
  // Judged without following links, so a dangling link the agent made is still removed.
  const fs::file_status own = fs::symlink_status(file, ec);
  if (ec || !fs::exists(own)) {
    return {};
  }
  if (fs::is_directory(own)) {
    fs::remove(file, ec);
    if (ec && ec != std::errc::directory_not_empty && ec != std::errc::file_exists) {
      return std::unexpected(InstallerError::io_failure(ec, file.string()));
    }
    return {};
  }
  fs::remove(file, ec);
  if (ec) {
    return std::unexpected(InstallerError::io_failure(ec, file.string()));
  }
  return {};
}

std::expected<void, InstallerError> execute(const Command& command, CleanupWriter& cleanup,
                                            FileCopier& copier) {
  return std::visit(
      [&](const auto& c) -> std::expected<void, InstallerError> {
        using Kind = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<Kind, RemoveCommand>) {
          return c.execute();
        } else if constexpr (std::is_same_v<Kind, CopyCommand>) {
          return c.execute(cleanup, copier);
        } else {
          return c.execute(cleanup);
        }
      },
      command);
}

void append_json(const Command& command, std::string& out) {
  const auto field = [&out](std::string_view key, const fs::path& value) {
    out += "      \"";
    out += key;
    out += "\": ";
    // The library escapes the text exactly as its dump of a whole document would.
    out += nlohmann::json(value.string()).dump();
    out += ",\n";
  };
  out += "    {\n";
  const std::string_view type = std::visit(
      [&field](const auto& c) -> std::string_view {
        using Kind = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<Kind, CopyCommand>) {
          field("destination", c.destination);
          field("source", c.source);
          return "copy";
        } else if constexpr (std::is_same_v<Kind, MakeDirectoryCommand>) {
          field("directory", c.directory);
          return "mkdir";
        } else {
          field("file", c.file);
          return "remove";
        }
      },
      command);
  // "type" sorts after every other key.
  out += "      \"type\": \"";
  out += type;
  out += "\"\n    }";
}

}  // namespace velmora::installer
