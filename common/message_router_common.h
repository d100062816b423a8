// What both ends of the query router share: configuration, identifiers and the per-browser map
// of pending records.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace client {

struct CefMessageRouterConfig {
  std::string js_query_function = "cefQuery";
  std::string js_cancel_function = "cefQueryCancel";
  bool IsValid() const { return !js_query_function.empty() && !js_cancel_function.empty(); }
};

// The host bridge functions, in their fixed order.
inline constexpr const char* kHostBridgeFunctionNames[] = {"zkcweb", "zkcwin", "zkccfg", "qzvxcweb"};
inline constexpr char kHostBridgeMessage[] = "ResponseFunc.Message";
inline constexpr char kInvokePageFunctionMessage[] = "V8Invoke.Message";
inline constexpr char kFocusedNodeChangedMessage[] = "ClientRenderer.FocusedNodeChanged";
inline constexpr char kFocusLeavingMessage[] = "ClientRenderer.FocusLeaving";
inline constexpr char kTrellMessageName[] = "Trell.Message";
inline constexpr char kTrellDeliveryName[] = "Trell.Delivery";
inline constexpr char kQueryCanceledText[] = "The query has been canceled";
inline constexpr int kQueryCanceledCode = -1;

inline bool IsHostBridgeFunctionName(const std::string& name) {
  for (const char* n : kHostBridgeFunctionNames) {
    if (name == n) return true;
  }
  return false;
}

// Hands out identifiers that are never 0, also when the counter wraps.
template <typename T>
class IdGenerator {
 public:
  T GetNextId() {
    T id = static_cast<T>(static_cast<std::make_unsigned_t<T>>(last_) + 1);
    if (id == 0) id = static_cast<T>(static_cast<std::make_unsigned_t<T>>(id) + 1);
    last_ = id;
    return id;
  }
  void set_last_for_testing(T last) { last_ = last; }

 private:
  T last_ = 0;
};

// For each browser, records by key; records are owned here until a visitor takes them out.
template <typename Key, typename Record>
class BrowserInfoMap {
 public:
  // Returns false to stop the walk; sets *remove to take the record out (the visitor then owns it).
  using Visitor = std::function<bool(int browser_id, const Key& key, Record* record, bool* remove)>;

  void Add(int browser_id, const Key& key, std::unique_ptr<Record> record) {
    map_[browser_id][key] = std::move(record);
  }

  // The record, removed from the map (and handed over) when `remove` is set; null when absent.
  std::unique_ptr<Record> Take(int browser_id, const Key& key) {
    auto browser = map_.find(browser_id);
    if (browser == map_.end()) return nullptr;
    auto it = browser->second.find(key);
    if (it == browser->second.end()) return nullptr;
    std::unique_ptr<Record> record = std::move(it->second);
    browser->second.erase(it);
    if (browser->second.empty()) map_.erase(browser);
    return record;
  }

  Record* Find(int browser_id, const Key& key) {
    auto browser = map_.find(browser_id);
    if (browser == map_.end()) return nullptr;
    auto it = browser->second.find(key);
    return it == browser->second.end() ? nullptr : it->second.get();
  }

  // Visits one browser's records, or every browser's when `browser_id` is 0. Removed records are
  // passed to `removed` after the visitor let go of them.
  void FindAll(int browser_id, const Visitor& visitor,
               const std::function<void(int, const Key&, std::unique_ptr<Record>)>& removed = nullptr) {
    for (auto browser = map_.begin(); browser != map_.end();) {
      if (browser_id != 0 && browser->first != browser_id) {
        ++browser;
        continue;
      }
      bool keep_going = true;
      for (auto it = browser->second.begin(); it != browser->second.end();) {
        bool remove = false;
        keep_going = visitor(browser->first, it->first, it->second.get(), &remove);
        if (remove) {
          std::unique_ptr<Record> record = std::move(it->second);
          Key key = it->first;
          it = browser->second.erase(it);
          if (removed) removed(browser->first, key, std::move(record));
        } else {
          ++it;
        }
        if (!keep_going) break;
      }
      if (browser->second.empty()) {
        browser = map_.erase(browser);
      } else {
        ++browser;
      }
      if (!keep_going) break;
    }
  }

  size_t size(int browser_id = 0) const {
    size_t n = 0;
    for (const auto& [id, records] : map_) {
      if (browser_id == 0 || id == browser_id) n += records.size();
    }
    return n;
  }
  bool empty() const { return map_.empty(); }

 private:
  std::map<int, std::map<Key, std::unique_ptr<Record>>> map_;
};

}  // namespace client
