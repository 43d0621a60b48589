#pragma once
// The program's configuration: the embedded TOML document "config/user_agent.toml" as a record.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/utils/error.hpp"

namespace pellorand::config {

// Table "main".
struct MainConfig {
  std::string Address;    // "address": where the local HTTP service listens
  std::int64_t Port = 0;  // "port"
};

// Table "models".
struct ModelsConfig {
  std::string File;                 // "file": the initial model list inside the embedded tree
  std::string Server;               // "server": a model server that nothing contacts
  std::int64_t UpdateInterval = 0;  // "update_interval": seconds between metrics polls of a gateway
};

// Table "registry".
struct RegistryConfig {
  std::string Srever;  // "srever" (the document's own spelling): a registry that nothing contacts
};

struct Config {
  MainConfig Main;
  ModelsConfig Models;
  RegistryConfig Registry;
};

// Decodes a TOML document. Missing tables and keys leave their fields empty (no defaults here: the
// values live in the document); tables and keys the record does not define are ignored. A key is
// matched exactly, else without regard to letter case. Fails on text that is not TOML (the
// reader's message with line and column) and on a value of the wrong type for its field.
Result<Config> ParseConfig(std::string_view bytes);

}  // namespace pellorand::config
