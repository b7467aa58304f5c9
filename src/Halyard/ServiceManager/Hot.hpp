#pragma once
// Service object of daemons that can restart gracefully, by signal, without
// a stop and a start.

#include "Halyard/ServiceManager/Base.hpp"

namespace Halyard::ServiceManager {

class Hot : public Base {
 public:
  explicit Hot(Attributes attrs = {}, bool build = true) : Base(with_defaults(std::move(attrs)), build) {}
  std::string class_name() const override { return "Halyard::ServiceManager::Hot"; }
  int is_graceful_restart_enabled() const { return *a_.is_graceful_restart_enabled; }

 private:
  static Attributes with_defaults(Attributes a) {
    if (!a.is_graceful_restart_enabled) a.is_graceful_restart_enabled = 1;
    return a;
  }
};

}  // namespace Halyard::ServiceManager
