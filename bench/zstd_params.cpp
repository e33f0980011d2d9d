// Which libzstd parameters give the smallest single-frame payload for a new
// file given the old file, under the constraint that the frame still decodes
// with the plain one-call decoder: ZSTD_decompress_usingDict with the whole old
// file as raw dictionary (or ZSTD_decompressDCtx without one).
//
// usage: zstd_params BASE TARGET [LEVEL [ROWS]]   (ROWS: e.g. 4,5,7)
//
// Every configuration runs in its own child process so that its peak resident
// size can be read separately. Each row prints the payload size, compression
// and decompression time, libzstd's own estimate of the compression context
// (ZSTD_estimateCCtxSize_usingCCtxParams), the context's real size after the
// call (ZSTD_sizeof_CCtx), and the growth of the child's peak resident size
// during compression, on top of the base, target and output buffers that were
// already resident. Each payload is decoded and compared with the target.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "read_all.h"

namespace {

// The smallest log whose power of two reaches n: 1000 gives 10, as 512 is too small and 1024 is
// enough, and 1024 itself also gives 10. For 0 and 1 the loop does not run and the result is 0.
unsigned log2_ceil(unsigned long long n) {
    unsigned log = 0;
    while ((1ULL << log) < n)
        ++log;
    return log;
}

// The peak is a high-water mark that does not fall when memory is freed, so the difference of two
// calls shows only growth beyond the earlier peak. Linux reports it in KiB.
long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A steady clock, so a change of the system time cannot distort a measurement; only the difference
// of two calls means anything.
double now_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// How the base reaches the compressor. With none it is left out of the parameter choice and of
// decoding too; the other three are decoded with the same dictionary call.
enum class Reference { none, literal_dict, prefix, loaded_dict };

// One table row: changes laid over the parameters the level gives. A literal_dict row hands only
// the level to libzstd, so the fields after reference do not alter its payload.
struct Config {
    const char* name;
    Reference reference;
    bool wide_window;  // windowLog covers dictionary plus source
    bool ldm;
    int strategy;  // 0: the level's own
    // Added to the level from the command line before any parameters are looked up: level 15 with
    // an offset of 4 starts from those of level 19.
    int level_offset;
    int search_boost;        // added to hashLog and chainLog
    int ldm_min_match = 64;  // libzstd's default
    int ldm_rate_delta = 0;  // added to the default hash rate log
};

// The position here is the row number the ROWS argument selects, so a row inserted in the middle
// renumbers those after it. Rows 7 to 14 each vary row 5, the prefix with wide window and
// long-distance matching.
const Config kConfigs[] = {
    {"no dictionary, level defaults", Reference::none, false, false, 0, 0, 0},
    {"no dictionary, window+ldm", Reference::none, true, true, 0, 0, 0},
    {"dictionary (usingDict), level defaults", Reference::literal_dict, false, false, 0, 0, 0},
    {"prefix, level defaults", Reference::prefix, false, false, 0, 0, 0},
    {"prefix, window", Reference::prefix, true, false, 0, 0, 0},
    {"prefix, window+ldm", Reference::prefix, true, true, 0, 0, 0},
    {"raw dict loaded, window+ldm", Reference::loaded_dict, true, true, 0, 0, 0},
    {"prefix, window+ldm, btopt", Reference::prefix, true, true, ZSTD_btopt, 0, 0},
    {"prefix, window+ldm, btultra2", Reference::prefix, true, true, ZSTD_btultra2, 0, 0},
    {"prefix, window+ldm, hash/chain +2", Reference::prefix, true, true, 0, 0, 2},
    {"prefix, window+ldm, level+4", Reference::prefix, true, true, 0, 4, 0},
    {"prefix, window+ldm min 32", Reference::prefix, true, true, 0, 0, 0, 32, 0},
    {"prefix, window+ldm min 256", Reference::prefix, true, true, 0, 0, 0, 256, 0},
    {"prefix, window+ldm rate -3", Reference::prefix, true, true, 0, 0, 0, 64, -3},
    {"prefix, window+ldm min 256 rate -3", Reference::prefix, true, true, 0, 0, 0, 256, -3},
};

// Crosses the pipe from child to parent as raw bytes, so it must stay trivially copyable: a
// std::string or pointer member would mean nothing in the other process. That is why the error
// text is a fixed array.
struct Result {
    size_t size = 0;
    double compress_ms = 0;
    double decompress_ms = 0;
    size_t estimate = 0;
    size_t cctx_size = 0;
    long rss_growth_kib = 0;
    unsigned window_log = 0;
    int ok = 0;
    char error[96] = {};
};

// libzstd returns sizes and error codes in the same size_t. On an error this keeps the text in the
// result and throws an int, which run catches to end the row with the fields filled so far.
void check(size_t code, Result& result, const char* what) {
    if (ZSTD_isError(code)) {
        std::snprintf(result.error, sizeof result.error, "%s: %s", what, ZSTD_getErrorName(code));
        throw 0;
    }
}

Result run(const Config& config, const Bytes& base, const Bytes& target, int level) {
    Result result;
    try {
        const bool with_dict = config.reference != Reference::none;
        const size_t dict_size = with_dict ? base.size() : 0;
        Bytes out(ZSTD_compressBound(target.size()));
        // The output pages must be resident before rss_before is read, or their first touch would
        // be counted as growth caused by the compressor.
        std::memset(out.data(), 0, out.size());
        ZSTD_CCtx* cctx = ZSTD_createCCtx();
        ZSTD_CCtx_params* params = ZSTD_createCCtxParams();
        const int use_level = level + config.level_offset;
        check(ZSTD_CCtxParams_init(params, use_level), result, "init");
        // Start from the parameters the level picks for these sizes.
        ZSTD_compressionParameters cp = ZSTD_getCParams(use_level, target.size(), dict_size);
        if (config.wide_window) {
            unsigned wlog = log2_ceil(dict_size + target.size());
            // For example, a base of 100 MiB and a target of 60 MiB make 160 MiB: 2^27 is 128 MiB
            // and too small, so the log is 28. The max below keeps the level's own window when
            // that is already larger.
            wlog = std::clamp(wlog, unsigned(ZSTD_WINDOWLOG_MIN), unsigned(ZSTD_WINDOWLOG_MAX));
            cp.windowLog = std::max(cp.windowLog, wlog);
        }
        if (config.strategy != 0)
            cp.strategy = static_cast<ZSTD_strategy>(config.strategy);
        // A boost of 2 makes each table four times as large; the caps keep the sum within the
        // range the setters below accept.
        cp.hashLog = std::min(cp.hashLog + config.search_boost, unsigned(ZSTD_HASHLOG_MAX));
        cp.chainLog = std::min(cp.chainLog + config.search_boost, unsigned(ZSTD_CHAINLOG_MAX));
        result.window_log = cp.windowLog;
        // The one-call dictionary function takes a level and no parameter set, so for literal_dict
        // cp serves only the reported window log.
        if (config.reference != Reference::literal_dict) {
            check(ZSTD_CCtxParams_setParameter(params, ZSTD_c_windowLog, int(cp.windowLog)), result,
                  "wlog");
            check(ZSTD_CCtxParams_setParameter(params, ZSTD_c_hashLog, int(cp.hashLog)), result,
                  "hlog");
            check(ZSTD_CCtxParams_setParameter(params, ZSTD_c_chainLog, int(cp.chainLog)), result,
                  "clog");
            check(ZSTD_CCtxParams_setParameter(params, ZSTD_c_searchLog, int(cp.searchLog)), result,
                  "slog");
            check(ZSTD_CCtxParams_setParameter(params, ZSTD_c_minMatch, int(cp.minMatch)), result,
                  "mml");
            check(ZSTD_CCtxParams_setParameter(params, ZSTD_c_targetLength, int(cp.targetLength)),
                  result, "tlen");
            check(ZSTD_CCtxParams_setParameter(params, ZSTD_c_strategy, int(cp.strategy)), result,
                  "strat");
            check(ZSTD_CCtxParams_setParameter(params, ZSTD_c_enableLongDistanceMatching,
                                               config.ldm ? ZSTD_ps_enable : ZSTD_ps_disable),
                  result, "ldm");
            if (config.ldm) {
                // Explicit long-distance parameters (libzstd's own defaults for this
                // window): the estimate does not fill them in and would divide by zero.
                const int ldm_hash_log = std::max(int(ZSTD_HASHLOG_MIN), int(cp.windowLog) - 7);
                check(ZSTD_CCtxParams_setParameter(params, ZSTD_c_ldmHashLog, ldm_hash_log), result,
                      "lh");
                check(
                    ZSTD_CCtxParams_setParameter(params, ZSTD_c_ldmMinMatch, config.ldm_min_match),
                    result, "lm");
                check(ZSTD_CCtxParams_setParameter(params, ZSTD_c_ldmBucketSizeLog, 3), result,
                      "lb");
                // With a windowLog of 28 the hash log is 21 and the default rate log 28 - 21 = 7,
                // about one position in 128 entered in the table. A delta of -3 gives 4, about one
                // in 16.
                check(ZSTD_CCtxParams_setParameter(
                          params, ZSTD_c_ldmHashRateLog,
                          std::max(0, int(cp.windowLog) - ldm_hash_log + config.ldm_rate_delta)),
                      result, "lr");
            }
            // The check after decoding reads the content size from the frame header, so the header
            // has to carry it.
            check(ZSTD_CCtxParams_setParameter(params, ZSTD_c_contentSizeFlag, 1), result, "csize");
            check(ZSTD_CCtxParams_setParameter(params, ZSTD_c_checksumFlag, 0), result, "checksum");
            // Reads the parameter set as it stands, so it has to follow all the setters above.
            result.estimate = ZSTD_estimateCCtxSize_usingCCtxParams(params);
            check(ZSTD_CCtx_setParametersUsingCCtxParams(cctx, params), result, "apply params");
        } else {
            result.estimate = ZSTD_estimateCCtxSize_usingCParams(
                ZSTD_getCParams(level, target.size(), dict_size));
        }
        const long rss_before = peak_rss_kib();
        const double start = now_ms();
        size_t written = 0;
        switch (config.reference) {
            case Reference::literal_dict:
                written = ZSTD_compress_usingDict(cctx, out.data(), out.size(), target.data(),
                                                  target.size(), base.data(), base.size(), level);
                break;
            case Reference::prefix:
                // The prefix is referenced, not copied, and holds for the next frame only, so base
                // must stay unchanged until ZSTD_compress2 returns.
                check(ZSTD_CCtx_refPrefix(cctx, base.data(), base.size()), result, "prefix");
                written =
                    ZSTD_compress2(cctx, out.data(), out.size(), target.data(), target.size());
                break;
            case Reference::loaded_dict:
                // By reference avoids a second copy of the base in the memory figures; raw content
                // keeps libzstd from parsing the base as a trained dictionary, whatever bytes it
                // begins with.
                check(ZSTD_CCtx_loadDictionary_advanced(cctx, base.data(), base.size(),
                                                        ZSTD_dlm_byRef, ZSTD_dct_rawContent),
                      result, "load dict");
                written =
                    ZSTD_compress2(cctx, out.data(), out.size(), target.data(), target.size());
                break;
            case Reference::none:
                written =
                    ZSTD_compress2(cctx, out.data(), out.size(), target.data(), target.size());
                break;
        }
        result.compress_ms = now_ms() - start;
        result.rss_growth_kib = peak_rss_kib() - rss_before;
        // Checked only after the time and peak are taken, but before written is used as a payload
        // length, since it may hold an error code.
        check(written, result, "compress");
        result.cctx_size = ZSTD_sizeof_CCtx(cctx);
        result.size = written;
        ZSTD_freeCCtx(cctx);
        ZSTD_freeCCtxParams(params);

        // The plain one-call decoder, exactly as the apply side calls it.
        Bytes decoded(target.size());
        ZSTD_DCtx* dctx = ZSTD_createDCtx();
        const double dstart = now_ms();
        const size_t got =
            with_dict
                ? ZSTD_decompress_usingDict(dctx, decoded.data(), decoded.size(), out.data(),
                                            written, base.data(), base.size())
                : ZSTD_decompressDCtx(dctx, decoded.data(), decoded.size(), out.data(), written);
        result.decompress_ms = now_ms() - dstart;
        ZSTD_freeDCtx(dctx);
        check(got, result, "decompress");
        const unsigned long long content = ZSTD_getFrameContentSize(out.data(), written);
        // The buffer already has the target's length, so comparing it alone would not show a short
        // decode; got covers that, and content covers what the header declares.
        result.ok = got == target.size() && decoded == target && content == target.size();
        if (!result.ok)
            std::snprintf(result.error, sizeof result.error, "decoded bytes differ");
    } catch (int) {
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: zstd_params BASE TARGET [LEVEL [ROWS]]\n");
        return 2;
    }
    const int level = argc > 3 ? std::atoi(argv[3]) : 15;
    // Read once in the parent; each child sees the same bytes through fork without reading the
    // files again.
    const Bytes base = read_all(argv[1]);
    const Bytes target = read_all(argv[2]);
    std::printf("base %zu bytes, target %zu bytes, level %d, libzstd %s\n\n", base.size(),
                target.size(), level, ZSTD_versionString());
    std::printf(
        "| configuration | payload bytes | wlog | compress ms | decompress ms | "
        "estimate MiB | CCtx MiB | RSS growth MiB | plain decode |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---|\n");
    // Optional fourth argument: comma-separated row numbers (from 0) to run.
    std::vector<bool> wanted(std::size(kConfigs), argc <= 4);
    if (argc > 4) {
        // "4,5,7" marks those three rows. Any one character after a number is skipped as a
        // separator, a number past the table is ignored, and parsing stops where no number begins:
        // "4,,5" runs row 4 only.
        for (const char* p = argv[4]; *p;) {
            char* end = nullptr;
            const unsigned long row = std::strtoul(p, &end, 10);
            if (end == p)
                break;
            if (row < wanted.size())
                wanted[row] = true;
            p = *end ? end + 1 : end;
        }
    }
    for (size_t row = 0; row < std::size(kConfigs); ++row) {
        if (!wanted[row])
            continue;
        const Config& config = kConfigs[row];
        int fds[2];
        if (pipe(fds) != 0)
            return 1;
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            const Result result = run(config, base, target, level);
            const ssize_t n = write(fds[1], &result, sizeof result);
            // _exit leaves the stdio buffers inherited from the parent unflushed; with exit, table
            // lines still buffered there would be printed a second time.
            _exit(n == sizeof result ? 0 : 1);
        }
        // The parent's write end must be closed before the read: otherwise a child that dies
        // without writing would leave the read waiting for ever instead of returning 0.
        close(fds[1]);
        Result result;
        const ssize_t n = read(fds[0], &result, sizeof result);
        close(fds[0]);
        int status = 0;
        // Waiting here runs the rows one after another, so the timings of two children do not
        // compete.
        waitpid(pid, &status, 0);
        if (n != sizeof result) {
            // The status is the raw wait status, not the exit code: a child that exits with 1
            // shows as 256, one killed by signal 9 without a core dump as 9.
            std::printf("| %s | child failed (status %d) | | | | | | | |\n", config.name, status);
            continue;
        }
        constexpr double mib = 1024.0 * 1024.0;
        // A row that failed inside run is printed too: figures not reached stay 0 and the last
        // column holds the error text.
        std::printf("| %s | %zu | %u | %.0f | %.0f | %.1f | %.1f | %.1f | %s |\n", config.name,
                    result.size, result.window_log, result.compress_ms, result.decompress_ms,
                    result.estimate / mib, result.cctx_size / mib, result.rss_growth_kib / 1024.0,
                    result.ok ? "ok" : result.error);
    }
    return 0;
}
