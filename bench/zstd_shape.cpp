// One compression of NEW against OLD as the generator makes it (OLD a
// raw-content prefix, the window over both files, the compressor's tables on
// large pages), with any search parameter changed from the command line, to
// try a parameter rule before it goes into the generator.
//
// usage: zstd_shape OLD NEW LEVEL [name=value ...]
//   wlog clog hlog slog mml tlen strat: the parameter itself
//   dclog dhlog dslog: added to the level's own value
//   ldm=1 turns long-distance matching on; lmin, lhlog, lrate, lbucket its
//   parameters (libzstd's defaults for the window otherwise)
//   row=1 or row=2: the row-based match finder of greedy to lazy2 on or off
//   (libzstd's choice otherwise)
//
// Prints the payload size, the CPU time (user + system) of the compression
// call alone, libzstd's estimate of the context and its real size, and the
// process's peak resident size. CHECK=1 in the environment also decodes the
// payload with the one-call dictionary decoder and compares it.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "read_all.h"

namespace {

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

unsigned log_covering(unsigned long long bytes) {
    unsigned log = ZSTD_WINDOWLOG_MIN;
    while (log < ZSTD_WINDOWLOG_MAX && (1ULL << log) < bytes)
        ++log;
    return log;
}

constexpr std::size_t kLargePage = std::size_t{2} << 20;

// As the generator allocates its tables: 2 MiB aligned, huge pages advised.
void* allocate(void*, std::size_t size) {
    if (size < kLargePage)
        return std::malloc(size);
    const std::size_t rounded = (size + kLargePage - 1) / kLargePage * kLargePage;
    void* memory = std::aligned_alloc(kLargePage, rounded);
    if (memory != nullptr)
        (void)madvise(memory, rounded, MADV_HUGEPAGE);
    return memory;
}

void release(void*, void* memory) {
    std::free(memory);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: zstd_shape OLD NEW LEVEL [name=value ...]\n");
        return 2;
    }
    const Bytes base = read_all(argv[1]);
    const Bytes target = read_all(argv[2]);
    const int level = std::atoi(argv[3]);
    ZSTD_compressionParameters c = ZSTD_getCParams(level, target.size(), base.size());
    c.windowLog = std::max(c.windowLog, log_covering(base.size() + target.size()));
    int ldm = 0, ldm_min = 64, ldm_hash_log = 0, ldm_rate = -1, ldm_bucket = 3, row = 0;
    for (int i = 4; i < argc; ++i) {
        const std::string arg = argv[i];
        const std::size_t eq = arg.find('=');
        if (eq == std::string::npos) {
            std::fprintf(stderr, "not name=value: %s\n", argv[i]);
            return 2;
        }
        const std::string name = arg.substr(0, eq);
        const int value = std::atoi(arg.c_str() + eq + 1);
        if (name == "wlog")
            c.windowLog = value;
        else if (name == "clog")
            c.chainLog = value;
        else if (name == "hlog")
            c.hashLog = value;
        else if (name == "slog")
            c.searchLog = value;
        else if (name == "mml")
            c.minMatch = value;
        else if (name == "tlen")
            c.targetLength = value;
        else if (name == "strat")
            c.strategy = static_cast<ZSTD_strategy>(value);
        else if (name == "dclog")
            c.chainLog += value;
        else if (name == "dhlog")
            c.hashLog += value;
        else if (name == "dslog")
            c.searchLog += value;
        else if (name == "ldm")
            ldm = value;
        else if (name == "lmin")
            ldm_min = value;
        else if (name == "lhlog")
            ldm_hash_log = value;
        else if (name == "lrate")
            ldm_rate = value;
        else if (name == "lbucket")
            ldm_bucket = value;
        else if (name == "row")
            row = value;
        else {
            std::fprintf(stderr, "unknown parameter %s\n", name.c_str());
            return 2;
        }
    }
    ZSTD_CCtx_params* params = ZSTD_createCCtxParams();
    ZSTD_CCtxParams_init(params, level);
    const auto set = [&](ZSTD_cParameter name, int value) {
        const std::size_t result = ZSTD_CCtxParams_setParameter(params, name, value);
        if (ZSTD_isError(result)) {
            std::fprintf(stderr, "parameter %d = %d: %s\n", name, value, ZSTD_getErrorName(result));
            std::exit(2);
        }
    };
    set(ZSTD_c_windowLog, c.windowLog);
    set(ZSTD_c_chainLog, c.chainLog);
    set(ZSTD_c_hashLog, c.hashLog);
    set(ZSTD_c_searchLog, c.searchLog);
    set(ZSTD_c_minMatch, c.minMatch);
    set(ZSTD_c_targetLength, c.targetLength);
    set(ZSTD_c_strategy, c.strategy);
    set(ZSTD_c_enableLongDistanceMatching, ldm ? ZSTD_ps_enable : ZSTD_ps_disable);
    if (ldm) {
        const int hash_log = ldm_hash_log
                                 ? ldm_hash_log
                                 : std::max(ZSTD_HASHLOG_MIN, std::min(int(c.windowLog) - 7, 30));
        set(ZSTD_c_ldmHashLog, hash_log);
        set(ZSTD_c_ldmMinMatch, ldm_min);
        set(ZSTD_c_ldmBucketSizeLog, ldm_bucket);
        set(ZSTD_c_ldmHashRateLog,
            ldm_rate >= 0 ? ldm_rate : std::max(0, int(c.windowLog) - hash_log));
    }
    if (row != 0)
        set(ZSTD_c_useRowMatchFinder, row);
    set(ZSTD_c_contentSizeFlag, 1);
    set(ZSTD_c_checksumFlag, 0);
    const std::size_t estimate = ZSTD_estimateCCtxSize_usingCCtxParams(params);
    ZSTD_CCtx* context = ZSTD_createCCtx_advanced(ZSTD_customMem{allocate, release, nullptr});
    Bytes out(ZSTD_compressBound(target.size()));
    const double start = cpu_seconds();
    std::size_t size = ZSTD_CCtx_setParametersUsingCCtxParams(context, params);
    if (!ZSTD_isError(size))
        size = ZSTD_CCtx_refPrefix_advanced(context, base.data(), base.size(), ZSTD_dct_rawContent);
    if (!ZSTD_isError(size))
        size = ZSTD_compress2(context, out.data(), out.size(), target.data(), target.size());
    const double seconds = cpu_seconds() - start;
    if (ZSTD_isError(size)) {
        std::fprintf(stderr, "compression failed: %s\n", ZSTD_getErrorName(size));
        return 1;
    }
    if (std::getenv("CHECK") != nullptr) {
        Bytes decoded(target.size());
        ZSTD_DCtx* dctx = ZSTD_createDCtx();
        const std::size_t got = ZSTD_decompress_usingDict(
            dctx, decoded.data(), decoded.size(), out.data(), size, base.data(), base.size());
        ZSTD_freeDCtx(dctx);
        if (got != target.size() || decoded != target) {
            std::fprintf(stderr, "payload does not decode to NEW\n");
            return 1;
        }
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf(
        "level %d wlog %u clog %u hlog %u slog %u mml %u tlen %u strat %d ldm %d lmin %d: "
        "%zu bytes, %.2f s CPU, context estimate %.1f MiB, real %.1f MiB, peak %.1f MiB\n",
        level, c.windowLog, c.chainLog, c.hashLog, c.searchLog, c.minMatch, c.targetLength,
        static_cast<int>(c.strategy), ldm, ldm ? ldm_min : 0, size, seconds, estimate / 1048576.0,
        ZSTD_sizeof_CCtx(context) / 1048576.0, usage.ru_maxrss / 1024.0);
    ZSTD_freeCCtx(context);
    ZSTD_freeCCtxParams(params);
    return 0;
}
