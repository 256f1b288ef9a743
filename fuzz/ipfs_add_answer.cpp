// The IPFS add answer (line-wise JSON) and the CID texts it carries.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "files/ipfs_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto cid = tw::ipfs_add_answer_cid(text)) (void)tw::cid_multihash(*cid);
  (void)tw::cid_multihash(text);
  return 0;
}
