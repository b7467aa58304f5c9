/*
 * Computes optimal-string-alignment distances with three rolling rows and picks the nearest
 * candidate within a limit.
 */
#include "Halyard/Text/EditDistance.hpp"

#include <algorithm>
#include <vector>

namespace Halyard::Text {

size_t edit_distance(std::string_view a, std::string_view b) {
  const size_t n = a.size(), m = b.size();
  // Three rows suffice: a swap looks two rows back.
  std::vector<size_t> before(m + 1), prev(m + 1), cur(m + 1);
  for (size_t j = 0; j <= m; ++j) prev[j] = j;
  for (size_t i = 1; i <= n; ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= m; ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // Deletion, insertion, and substitution or match.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      // Swap: for "ab" against "ba", before[0] + 1 = 1 beats the substitution cost of 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) cur[j] = std::min(cur[j], before[j - 2] + 1);
    }
    std::swap(before, prev);
    std::swap(prev, cur);
  }
  // After the last swap, prev holds row n. For an empty a it is still the first row, giving m.
  return prev[m];
}

std::optional<std::string> closest(std::string_view word, std::span<const std::string_view> candidates,
                                   size_t max_distance) {
  std::optional<std::string> best;
  // Starting one past the limit lets the strict comparison accept only distances within
  // max_distance and keeps the first of equal candidates.
  size_t best_distance = max_distance + 1;
  for (std::string_view c : candidates) {
    const size_t d = edit_distance(word, c);
    if (d < best_distance) {
      best = std::string(c);
      best_distance = d;
    }
  }
  return best;
}

}  // namespace Halyard::Text
