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
        const std::size_t length = word_.size();
        const char* data = text.data();
        const __m128i first = _mm_set1_epi8(word_.front());
        const __m128i last = _mm_set1_epi8(word_.back());
        while (i + length - 1 + 16 <= text.size()) {
            const __m128i starts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
            const __m128i ends =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + length - 1));
            auto mask = static_cast<unsigned>(_mm_movemask_epi8(
                _mm_and_si128(_mm_cmpeq_epi8(starts, first), _mm_cmpeq_epi8(ends, last))));
            while (mask != 0) {
                const auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
                if (std::memcmp(data + i + bit + 1, word_.data() + 1, length - 2) == 0) {
                    return i + bit;
                }
                mask &= mask - 1;
            }
            i += 16;
        }
#endif
        return text.find(word_, i);
    }

    // Position of the last occurrence that ends at or before `end`, or npos: the same
    // sixteen positions at a time, from the back.
    std::size_t rfind(std::string_view text, std::size_t end) const {
        const std::size_t length = word_.size();
        end = std::min(end, text.size());
        if (end < length) {
            return std::string_view::npos;
        }
        std::size_t last = end - length;  // the last position where the word could start
#ifdef __SSE2__
        const char* data = text.data();
        const __m128i first = _mm_set1_epi8(word_.front());
        const __m128i final = _mm_set1_epi8(word_.back());
        while (last >= 15) {
            const std::size_t i = last - 15;  // positions i .. last
            const __m128i starts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
            const __m128i ends =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + length - 1));
            auto mask = static_cast<unsigned>(_mm_movemask_epi8(
                _mm_and_si128(_mm_cmpeq_epi8(starts, first), _mm_cmpeq_epi8(ends, final))));
            while (mask != 0) {
                const auto bit = static_cast<std::size_t>(31 - __builtin_clz(mask));
                if (std::memcmp(data + i + bit + 1, word_.data() + 1, length - 2) == 0) {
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
    std::string_view word_;
};
