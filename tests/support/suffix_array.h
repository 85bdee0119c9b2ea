// Test-side suffix sorting (induced sorting of LMS substrings), for the
// forward BWT of the test encoders. Linear time, so that blocks of many
// megabytes stay cheap to prepare.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace px::test {

namespace detail {

// Counts each symbol, then turns the counts into bucket bounds by prefix sums: with ends set, one
// past each bucket's last slot, else its first slot; counts {2, 1} give {2, 3} or {0, 2}.
inline void sais_buckets(const int32_t* s, int32_t n, int32_t k, std::vector<int32_t>& bkt,
                         bool ends) {
  std::fill(bkt.begin(), bkt.end(), 0);
  for (int32_t i = 0; i < n; ++i) ++bkt[static_cast<size_t>(s[i])];
  int32_t sum = 0;
  for (int32_t c = 0; c < k; ++c) {
    sum += bkt[static_cast<size_t>(c)];
    bkt[static_cast<size_t>(c)] = ends ? sum : sum - bkt[static_cast<size_t>(c)];
  }
}

// s[0..n) over [0, k); s[n - 1] is the unique smallest value.
inline void sais(const int32_t* s, int32_t* sa, int32_t n, int32_t k) {
  std::vector<uint8_t> t(static_cast<size_t>(n));  // 1: S-type
  t[static_cast<size_t>(n - 1)] = 1;
  for (int32_t i = n - 2; i >= 0; --i)
    t[static_cast<size_t>(i)] =
        s[i] < s[i + 1] || (s[i] == s[i + 1] && t[static_cast<size_t>(i + 1)]);
  // An LMS position is an S-type one right after an L-type one, so position 0 never is.
  const auto lms = [&](int32_t i) {
    return i > 0 && t[static_cast<size_t>(i)] && !t[static_cast<size_t>(i - 1)];
  };
  std::vector<int32_t> bkt(static_cast<size_t>(k));
  // With LMS positions at their bucket ends, fills in L-type suffixes left to right from the
  // bucket starts, then S-type ones right to left from the bucket ends.
  const auto induce = [&] {
    sais_buckets(s, n, k, bkt, false);
    for (int32_t i = 0; i < n; ++i) {
      const int32_t j = sa[i] - 1;
      if (sa[i] > 0 && !t[static_cast<size_t>(j)]) sa[bkt[static_cast<size_t>(s[j])]++] = j;
    }
    sais_buckets(s, n, k, bkt, true);
    for (int32_t i = n - 1; i >= 0; --i) {
      const int32_t j = sa[i] - 1;
      if (sa[i] > 0 && t[static_cast<size_t>(j)]) sa[--bkt[static_cast<size_t>(s[j])]] = j;
    }
  };

  sais_buckets(s, n, k, bkt, true);
  std::fill(sa, sa + n, -1);
  for (int32_t i = 1; i < n; ++i)
    if (lms(i)) sa[--bkt[static_cast<size_t>(s[i])]] = i;
  induce();

  int32_t n1 = 0;
  for (int32_t i = 0; i < n; ++i)
    if (lms(sa[i])) sa[n1++] = sa[i];
  std::fill(sa + n1, sa + n, -1);
  int32_t name = 0, prev = -1;
  for (int32_t i = 0; i < n1; ++i) {
    const int32_t pos = sa[i];
    bool diff = false;
    for (int32_t d = 0;; ++d) {
      if (prev == -1 || s[pos + d] != s[prev + d] ||
          t[static_cast<size_t>(pos + d)] != t[static_cast<size_t>(prev + d)]) {
        diff = true;
        break;
      }
      // The comparison ends at the next LMS position of either substring.
      if (d > 0 && (lms(pos + d) || lms(prev + d))) break;
    }
    if (diff) {
      ++name;
      prev = pos;
    }
    // LMS positions are at least two apart, so pos / 2 gives each one its own slot above n1, which
    // keeps the names in text order.
    sa[n1 + pos / 2] = name - 1;
  }
  for (int32_t i = n - 1, j = n - 1; i >= n1; --i)
    if (sa[i] >= 0) sa[j--] = sa[i];

  int32_t* const s1 = sa + n - n1;
  // Repeated names leave the LMS order undecided, so the reduced string is sorted recursively;
  // with all names distinct, the order is read off directly.
  if (name < n1)
    sais(s1, sa, n1, name);
  else
    for (int32_t i = 0; i < n1; ++i) sa[s1[i]] = i;

  sais_buckets(s, n, k, bkt, true);
  for (int32_t i = 1, j = 0; i < n; ++i)
    if (lms(i)) s1[j++] = i;
  for (int32_t i = 0; i < n1; ++i) sa[i] = s1[sa[i]];
  std::fill(sa + n1, sa + n, -1);
  for (int32_t i = n1 - 1; i >= 0; --i) {
    const int32_t j = sa[i];
    // Cleared before the move, since the target slot may be i itself.
    sa[i] = -1;
    sa[--bkt[static_cast<size_t>(s[j])]] = j;
  }
  induce();
}

}  // namespace detail

// Suffix array of bytes[0..n) (n < 2^31 - 1): the starts of its suffixes in
// increasing order (a proper prefix sorts first).
inline std::vector<int32_t> suffix_array(const uint8_t* bytes, size_t n) {
  // Bytes are shifted up by one so that 0 is the unique smallest sentinel at n; its suffix sorts
  // first and is dropped.
  std::vector<int32_t> s(n + 1), sa(n + 1);
  for (size_t i = 0; i < n; ++i) s[i] = int32_t{bytes[i]} + 1;
  s[n] = 0;
  detail::sais(s.data(), sa.data(), static_cast<int32_t>(n + 1), 257);
  return std::vector<int32_t>(sa.begin() + 1, sa.end());
}

}  // namespace px::test
