// Ranking by score, highest first, stable: equal scores keep the order the rows were read in.
// Scores that are not numbers go last (among themselves in read order), so the order is a
// strict weak ordering whatever the stored vectors hold.
//
// Thread safety: stateless.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

namespace orvu::search {

template <class T, class Score>
void sort_by_score(std::vector<T>& items, Score score) {
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) {
    const double x = score(a), y = score(b);
    if (std::isnan(x)) return false;
    if (std::isnan(y)) return true;
    return x > y;
  });
}

}  // namespace orvu::search
