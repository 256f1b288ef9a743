// IPFS store over the node's Kubo-style HTTP API, with a gateway as a second road for reads.
// Each chunk is one raw block whose SHA-256 multihash is the chunk id, so the same digest
// names it for the put, the read, the gateway and the pin removal.
#pragma once
#include <string>
#include <vector>

#include "db/db.hpp"
#include "files/blob_store.hpp"
#include "util/encoding.hpp"

namespace tw {

struct IpfsFields {
  std::string api;      // trimmed, no trailing "/"
  std::string gateway;  // trimmed, no trailing "/"; empty: none
  std::string token;
  std::string proxy;
  bool pin = true;
};

// "Qm…": base58btc of the SHA-256 multihash of the chunk id.
Result<std::string> chunk_cid(std::string_view chunk_id);
// "bafkrei…": CIDv1, raw codec, the same multihash, multibase base32.
Result<std::string> chunk_raw_cid(std::string_view chunk_id);
// The multihash inside a CID text (CIDv0, or CIDv1 in base32 "b…" or base58btc "z…").
Result<Bytes> cid_multihash(std::string_view cid);
// The first text "Hash" (or "Key", the member a block put answers with) of a line-wise JSON
// answer; "IPFS add: в ответе нет Hash: {}" otherwise.
Result<std::string> ipfs_add_answer_cid(std::string_view answer);

class IpfsStore final : public BlobStore {
 public:
  IpfsStore(IpfsFields f, StoreLimits limits) : f_(std::move(f)), limits_(limits) {}
  ~IpfsStore() override;
  std::string describe() const override;
  Status put(const std::string& id, std::string_view bytes) const override;
  Result<std::string> get(const std::string& id) const override;
  Status ensure() const override;
  Status unpin(const std::string& id) const override;
  Status gc() const override;
  // POST of api + path with an empty body; the answer's text.
  Result<std::string> api_post(const std::string& path) const;

 private:
  Result<net::HttpRequest> node_request(const std::string& path_and_query) const;
  std::string with_timeout(const std::string& path_and_query) const;
  IpfsFields f_;
  StoreLimits limits_;
};

// Meta "ipfs_pinned": chunk ids this node put into an IPFS store. Each change is one
// transaction (the upload and the pin collector of two programs may change it at once; neither
// needs the pack's lock for it).
std::vector<std::string> read_ipfs_pins(Db& db);
Status record_ipfs_pins(Db& db, const std::string& chunk_id);
Status forget_ipfs_pin(Db& db, const std::string& chunk_id);

}  // namespace tw
