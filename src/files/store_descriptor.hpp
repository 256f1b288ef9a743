// The public description of a blob store, carried in the pack's file index and in grants so a
// grantee can reach the chunks without any of the owner's secrets.
#pragma once
#include <optional>
#include <string>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

struct StoreDescriptor {
  std::string kind;  // "local", "s3", "http", "ipfs"
  std::optional<std::string> dir;
  std::optional<std::string> endpoint;
  std::optional<std::string> bucket;
  std::optional<std::string> prefix;
  std::optional<std::string> base;
  std::optional<std::string> region;
  std::optional<bool> path_style;
  std::optional<std::string> api;
  std::optional<std::string> gateway;
  std::optional<bool> pin;
  // Equal kinds, and each optional member absent in both or equal in both.
  bool operator==(const StoreDescriptor&) const = default;
};

// The descriptor as handed to others (a file index, a grant) and as compared: its URLs
// (endpoint, base, api, gateway) without user information, so a store's password never
// leaves the node and an index written with one still names the same store.
StoreDescriptor public_store_descriptor(StoreDescriptor d);
// The descriptor as shown to the user: passwords in its URLs hidden ("user:***@").
StoreDescriptor shown_store_descriptor(StoreDescriptor d);

// Members in declared order; absent members are left out (never null).
OJson store_descriptor_to_json(const StoreDescriptor& d);
// `kind` required; a missing or null optional member is absent; duplicates refused by the reader.
Result<StoreDescriptor> store_descriptor_from_value(const Json& v);

}  // namespace tw
