/*
 * Turns store descriptors into JSON and back, and prepares copies whose URLs no longer show a
 * password: one form for handing out and comparing, one for display. Both forms run through
 * `map_store_urls`, so a new URL member must be added to its list or it would keep its user
 * information.
 */
#include "files/store_descriptor.hpp"

#include "util/text.hpp"

namespace tw {
namespace {

template <class F>
StoreDescriptor map_store_urls(StoreDescriptor d, F f) {
  for (auto* url : {&d.endpoint, &d.base, &d.api, &d.gateway})
    if (*url) *url = f(**url);
  return d;
}

}  // namespace

StoreDescriptor public_store_descriptor(StoreDescriptor d) {
  return map_store_urls(std::move(d), [](const std::string& u) { return url_without_userinfo(u); });
}

StoreDescriptor shown_store_descriptor(StoreDescriptor d) {
  return map_store_urls(std::move(d), [](const std::string& u) { return hide_url_userinfo(u); });
}

OJson store_descriptor_to_json(const StoreDescriptor& d) {
  OJson o = OJson::object();
  o["kind"] = d.kind;
  // Tests whether the member is present, not its value, so a `pathStyle` or `pin` of false is
  // still written.
  auto put = [&](const char* k, const auto& v) {
    if (v) o[k] = *v;
  };
  put("dir", d.dir);
  put("endpoint", d.endpoint);
  put("bucket", d.bucket);
  put("prefix", d.prefix);
  put("base", d.base);
  put("region", d.region);
  put("pathStyle", d.path_style);
  put("api", d.api);
  put("gateway", d.gateway);
  put("pin", d.pin);
  return o;
}

Result<StoreDescriptor> store_descriptor_from_value(const Json& v) {
  TW_TRY(const Json* o, as_object(v, "struct StoreDescriptor"));
  Fields f{*o};
  StoreDescriptor d;
  // The kind is taken as any string; it is not compared with the known kinds here.
  TW_TRY(d.kind, f.str("kind"));
  TW_TRY(d.dir, f.opt_str("dir"));
  TW_TRY(d.endpoint, f.opt_str("endpoint"));
  TW_TRY(d.bucket, f.opt_str("bucket"));
  TW_TRY(d.prefix, f.opt_str("prefix"));
  TW_TRY(d.base, f.opt_str("base"));
  TW_TRY(d.region, f.opt_str("region"));
  TW_TRY(d.path_style, f.opt_bool("pathStyle"));
  TW_TRY(d.api, f.opt_str("api"));
  TW_TRY(d.gateway, f.opt_str("gateway"));
  TW_TRY(d.pin, f.opt_bool("pin"));
  return d;
}

}  // namespace tw
