// os-release and the identity cache built from it. Input: the os-release
// text; the identity it yields is written to the cache and read back, and
// the input's first line is also read as a cache link's target.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "Halyard/Exception.hpp"
#include "Halyard/OS/Identity.hpp"
#include "check.hpp"
#include "tmpdir.hpp"

using namespace Halyard::OS;

namespace {
void setup() {
  static const bool done = [] {
    const std::string d = fuzz::scratch_dir();
    IDENTITY_CACHE_LINK = d + "/caches/os/identity";
    CUSTOM_IDENTITY_LINK = d + "/custom";
    fuzz::put_file(CUSTOM_IDENTITY_LINK, "");  // trust the cache whatever its age
    return true;
  }();
  (void)done;
}

void require_field(const std::string& f, const char* what) {
  fuzz::require(f.find('|') == std::string::npos && f.find('/') == std::string::npos, what, f);
  fuzz::require(!fuzz::has_control(f), what, f);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setup();
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const OsRelease r = parse_os_release(in, "os-release");
  std::optional<Identity> id;
  try {
    id = identity_from_os_release(r, false);
  } catch (const Halyard::Exception&) {
    return 0;
  }
  if (id) {
    id->kernel = "linux";
    if (write_identity_cache(*id)) {
      // What is cached reads back as it was (the families aside, which the
      // cache does not keep), or not at all.
      Identity cached = *id;
      cached.like.clear();
      if (auto back = read_identity_cache()) fuzz::require(*back == cached, "cache does not read back", in);
    }
  }

  // A cache link planted by someone else.
  const std::string target(in.substr(0, in.find_first_of(std::string_view("\n\0", 2))));
  ::unlink(IDENTITY_CACHE_LINK.c_str());
  if (!target.empty() && target.size() < 4096 && ::symlink(target.c_str(), IDENTITY_CACHE_LINK.c_str()) == 0) {
    if (auto c = read_identity_cache()) {
      for (const auto* f : {&c->kernel, &c->distro, &c->major, &c->minor, &c->build}) require_field(*f, "cache field");
      fuzz::require(c->kernel + "|" + c->distro + "|" + c->major + "|" + c->minor + "|" + c->build == target,
                    "cache fields do not make the link", target);
    }
  }
  return 0;
}
