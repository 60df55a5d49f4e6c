// Finds a fixed word of two or more bytes in a received message. Messages hold the word every
// hundred bytes or so, and a general search spends more on setting up each call than on the
// scan; with SSE2 this tests sixteen starting positions at once for the word's first and last
// byte and compares the rest only where both match (bench/word_finder_bench.cpp measures the
// gain). Without SSE2, and for the last few bytes, it is std::string_view::find (rfind for the
// search from the back).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

class WordFinder {
  public:
    explicit constexpr WordFinder(std::string_view word) : word_(word) {}

    // Position of the next occurrence at or after from, or npos.
    std::size_t find(std::string_view text, std::size_t from) const {
        std::size_t i = from;
#ifdef __SSE2__
        while (i + word_.size() - 1 + 16 <= text.size()) {
            for (unsigned mask = candidates(text.data() + i); mask != 0; mask &= mask - 1) {
                const auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
                if (inner_matches(text.data() + i + bit)) {
                    return i + bit;
                }
            }
            i += 16;
        }
#endif
        return text.find(word_, i);
    }

    // Position of the last occurrence that ends at or before `end`, or npos: the same
    // sixteen positions at a time, from the back.
    std::size_t rfind(std::string_view text, std::size_t end) const {
        end = std::min(end, text.size());
        if (end < word_.size()) {
            return std::string_view::npos;
        }
        std::size_t last = end - word_.size();  // the last position where the word could start
#ifdef __SSE2__
        while (last >= 15) {
            const std::size_t i = last - 15;  // positions i .. last
            for (unsigned mask = candidates(text.data() + i); mask != 0;) {
                const auto bit = static_cast<std::size_t>(31 - __builtin_clz(mask));
                if (inner_matches(text.data() + i + bit)) {
                    return i + bit;
                }
                mask &= ~(1u << bit);
            }
            if (i == 0) {
                return std::string_view::npos;
            }
            last = i - 1;
        }
#endif
        return text.rfind(word_, last);
    }

    bool occurs_in(std::string_view text) const {
        return find(text, 0) != std::string_view::npos;
    }

  private:
#ifdef __SSE2__
    // Bit k is set where the word's first and last byte both sit as in an occurrence at at + k,
    // for k from 0 to 15. Reads at[0] to at[15 + size - 1].
    unsigned candidates(const char* at) const {
        const __m128i starts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i ends =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + word_.size() - 1));
        return static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(starts, _mm_set1_epi8(word_.front())),
                                            _mm_cmpeq_epi8(ends, _mm_set1_epi8(word_.back())))));
    }
#endif
    // Whether the bytes between the first and the last match at `at`.
    bool inner_matches(const char* at) const {
        return std::memcmp(at + 1, word_.data() + 1, word_.size() - 2) == 0;
    }

    std::string_view word_;
};
