// The state registry: one shared value per type, registered once, looked up by type.
#pragma once

#include <any>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

#include "core/fatal.hpp"

namespace brivex::shell {

class StateRegistry {
 public:
  // Registers `value` under T. A second registration of T is a programming error.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    if (!try_manage(std::move(value))) fatal("state registered twice");
  }

  // Registers `value` unless T is registered already; false when it was.
  template <class T>
  bool try_manage(std::shared_ptr<T> value) {
    std::lock_guard lock{mutex_};
    return values_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The value registered under T, or null.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> find() const {
    std::lock_guard lock{mutex_};
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

  // The value registered under T; its absence is a programming error.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> get() const {
    auto value = find<T>();
    if (!value) fatal(std::string{"state not registered: "} + typeid(T).name());
    return value;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::any> values_;
};

}  // namespace brivex::shell
