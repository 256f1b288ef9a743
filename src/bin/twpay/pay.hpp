// twpay: pay-to-relay invoices through LNbits or a local mock, and the invoice inbox.
#pragma once
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tw::twpay {

struct PayOptions {
  std::string command;  // "issue" or "list"
  std::string state_dir = ".";
  std::string provider = "lnbits";
  std::string note;
  std::optional<std::string> inbox;
  uint64_t sats = 1000;
  int64_t days = 30;
  uint32_t slots = 100;
  bool json = false;
};

struct ParsedArgs {
  enum class Kind { run, help, usage_error } kind = Kind::run;
  PayOptions options;
  std::string error;
};

// Arguments without the program name.
ParsedArgs parse_args(const std::vector<std::string>& args);
const std::string& usage_text();

std::string inbox_path(const PayOptions& o);
std::string state_path(const PayOptions& o);

// "tarnwick relay: {slots} публикаций" plus " ({note})" for a note.
std::string build_memo(uint32_t slots, const std::string& note);

struct InvoiceRecord {
  int64_t expiresAt = 0;
  int64_t issuedAt = 0;
  std::string note;
  std::string paymentHash;
  uint64_t sats = 0;
  uint32_t slots = 0;
};
Json to_value(const InvoiceRecord& r);

struct Invoice {
  std::string payment_hash;
  std::string bolt11;
  std::optional<std::string> preimage;  // mock only
};

// A fresh random preimage, its SHA-256 as the hash, "mock:" + preimage as the invoice.
Invoice mock_invoice();

// The LNbits base address: LNBITS_URL (when set and valid UTF-8) or the loopback default,
// trailing "/" removed.
std::string lnbits_base();
// One POST to "<base>/api/v1/payments" with the wallet key. Errors are already prefixed "LNbits: "
// where the caller prints them so.
Result<Invoice> lnbits_invoice(const std::string& base, const std::string& key, uint64_t sats,
                               const std::string& memo);

// expiresAt: now + days × 86400 (saturating) for days > 0, else 0.
int64_t expires_at(int64_t now, int64_t days);

// `issue`: the printed IssueResult, or the message (without the "twpay: " prefix).
Result<Json> issue(const PayOptions& o);
// `list`: the printed InvoiceListing; never fails.
Json list(const PayOptions& o);

// The whole program: parses, runs, prints; returns the exit code.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tw::twpay
