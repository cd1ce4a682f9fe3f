// Reads the simulator's JSON-lines log (--jsonl): the raw messages it
// received ("rx") or sent ("tx"), in order.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "test_wire.h"

namespace kt {

inline Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The value of field `key` of one JSON line: a string without its quotes,
// or a number as written.
inline std::string JsonField(const std::string& line, const std::string& key) {
  std::string tag = "\"" + key + "\": ";
  size_t at = line.find(tag);
  if (at == std::string::npos) return "";
  at += tag.size();
  if (line[at] == '"') {
    size_t end = line.find('"', at + 1);
    return line.substr(at + 1, end - at - 1);
  }
  size_t end = line.find_first_of(",}", at);
  return line.substr(at, end - at);
}

// Whole messages of one direction ("rx" or "tx") logged in path.
inline std::vector<Bytes> KelsimMessages(const std::string& path, const std::string& direction) {
  std::vector<Bytes> out;
  std::ifstream f(path);
  for (std::string line; std::getline(f, line);) {
    if (JsonField(line, "dir") == direction) out.push_back(FromHex(JsonField(line, "hex")));
  }
  return out;
}

}  // namespace kt
