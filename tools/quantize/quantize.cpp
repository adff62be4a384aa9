// vomba-quantize: rewrites a model file with its weights in a chosen quantized type.

#include "imatrix.h"
#include "common.h"
#include "log.h"
#include "quantize-types.h"

#include "vomba-quant.h"
#include "vomba.h"
#include "vorf.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One pair from --tensor-type or from a word of the type file. The name is owned here because the
// array given to the quantizer holds only pointers to it.
struct tensor_type_option {
    std::string name;
    zarn_type   type = ZARN_TYPE_COUNT;
};

// Prints the help on standard output and ends the process with status 1, also for --help, which
// the option loop treats like any unknown option. Since it does not return, callers need no path
// after it.
[[noreturn]] void usage(const char * executable) {
    printf("usage: %s [--help] [--allow-requantize] [--leave-output-tensor] [--pure] [--imatrix] [--include-weights]\n", executable);
    printf("       [--exclude-weights] [--output-tensor-type] [--token-embedding-type] [--tensor-type] [--tensor-type-file]\n");
    printf("       [--prune-layers] [--keep-split] [--override-kv] [--dry-run]\n");
    printf("       model-f32.vorf [model-quant.vorf] type [nthreads]\n\n");
    const char * ind = "                                      "; // 38 blanks
    printf("  --allow-requantize\n%sallow requantizing tensors that have already been quantized\n", ind);
    printf("%sWARNING: this can severely reduce quality compared to quantizing\n", ind);
    printf("%s         from 16bit or 32bit!\n", ind);
    printf("  --leave-output-tensor\n%sleave output.weight un(re)quantized\n", ind);
    printf("%sincreases model size but may also increase quality, especially when requantizing\n", ind);
    printf("  --pure\n%sdisable k-quant mixtures and quantize all tensors to the same type\n", ind);
    printf("  --imatrix file_name\n%suse data in file_name as importance matrix for quant optimizations\n", ind);
    printf("  --include-weights tensor_name\n%suse importance matrix for this/these tensor(s)\n", ind);
    printf("  --exclude-weights tensor_name\n%sdo not use importance matrix for this/these tensor(s)\n", ind);
    printf("  --output-tensor-type zarn_type\n%suse this zarn_type for the output.weight tensor\n", ind);
    printf("  --token-embedding-type zarn_type\n%suse this zarn_type for the token embeddings tensor\n", ind);
    printf("  --tensor-type tensor_name=zarn_type\n%squantize this tensor to this zarn_type\n", ind);
    printf("%sthis is an advanced option to selectively quantize tensors. may be specified multiple times.\n", ind);
    printf("%sexample: --tensor-type attn_q=q8_0\n", ind);
    printf("  --tensor-type-file tensor_types.txt\n%slist of tensors to quantize to a specific zarn_type\n", ind);
    printf("%sthis is an advanced option to selectively quantize a long list of tensors.\n", ind);
    printf("%sthe file should use the same format as above, separated by spaces or newlines.\n", ind);
    printf("  --prune-layers L0,L1,L2...\n%scomma-separated list of layer numbers to prune from the model\n", ind);
    printf("%sWARNING: this is an advanced option, use with care.\n", ind);
    printf("  --keep-split\n%sgenerate quantized model in the same shards as input\n", ind);
    printf("  --override-kv KEY=TYPE:VALUE\n%soverride model metadata by key in the quantized model. may be specified multiple times.\n", ind);
    printf("%sWARNING: this is an advanced option, use with care.\n", ind);
    printf("  --dry-run\n%scalculate and show the final quantization size without performing quantization\n", ind);
    printf("%sexample: vomba-quantize --dry-run model-f32.vorf Q4_K\n\n", ind);
    printf("note: --include-weights and --exclude-weights cannot be used together\n\n");
    const std::string rule(77, '-');
    printf("%s\n allowed quantization types\n%s\n\n", rule.c_str(), rule.c_str());
    auto print_row = [](const quant_option & row) {
        // COPY shows ten blanks, the width of the number column, in place of a number, because its
        // number belongs to F32 and would select that row.
        if (row.name == "COPY") {
            printf("          ");
        } else {
            printf("  %2d  or  ", (int) row.ftype);
        }
        printf("%-7s : %s\n", row.name.c_str(), row.desc.c_str());
    };
    for (const quant_option & row : QUANT_OPTIONS) {
        if (ftype_is_available(row.ftype)) {
            print_row(row);
        }
    }
    printf("\n%s\n not available (the point tables of the IQ grid formats are not built in)\n%s\n\n",
           rule.c_str(), rule.c_str());
    for (const quant_option & row : QUANT_OPTIONS) {
        if (!ftype_is_available(row.ftype)) {
            print_row(row);
        }
    }
    fflush(stdout);
    exit(1);
}

// Splits at the first '=': "Attn_Q=q8_0" gives the name "attn_q" and the type q8_0. It appends to
// the list, so repeated options and type files add up in command-line order.
bool parse_tensor_type(const char * data, std::vector<tensor_type_option> & tensor_type) {
    const char * sep = strchr(data, '=');
    if (sep == nullptr) {
        printf("\n%s: malformed tensor type '%s'\n\n", __func__, data);
        return false;
    }
    if (sep == data) {
        printf("\n%s: missing tensor name\n\n", __func__);
        return false;
    }
    if (sep[1] == 0) {
        printf("\n%s: missing quantization type\n\n", __func__);
        return false;
    }
    std::string name(data, sep - data);
    for (char & c : name) {
        c = (char) std::tolower((unsigned char) c);
    }
    tensor_type_option tto;
    tto.name = name;
    tto.type = parse_zarn_type(sep + 1);
    tensor_type.push_back(tto);
    if (tto.type == ZARN_TYPE_COUNT) {
        printf("\n%s: invalid quantization type '%s'\n\n", __func__, sep + 1);
        return false;
    }
    return true;
}

// A list of tensor types is a few lines per tensor; more than this is not one (or has no end, as a device).
constexpr size_t k_max_tensor_type_file = 16u << 20;

// Reads the file in one go and passes each word between blanks or newlines to parse_tensor_type,
// stopping at the first bad one. An empty file adds nothing and succeeds.
bool parse_tensor_type_file(const char * path, std::vector<tensor_type_option> & tensor_type) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        printf("\n%s: failed to open file '%s': %s\n\n", __func__, path, strerror(errno));
        return false;
    }
    // Room for one byte past the limit: a read that fills it proves the file too large, without
    // asking for a size that a device cannot give.
    std::string text(k_max_tensor_type_file + 1, '\0');
    file.read(text.data(), (std::streamsize) text.size());
    text.resize((size_t) file.gcount());
    // Reaching the end early sets only eof and fail, which is the normal case here; bad means a
    // real read error.
    if (file.bad()) {
        printf("\n%s: failed to read file '%s': %s\n\n", __func__, path, strerror(errno));
        return false;
    }
    if (text.size() > k_max_tensor_type_file) {
        printf("\n%s: file '%s' is larger than %zu bytes\n\n", __func__, path, k_max_tensor_type_file);
        return false;
    }
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        if (!parse_tensor_type(word.c_str(), tensor_type)) {
            return false;
        }
    }
    return true;
}

// Cuts the text at commas and turns each piece into a layer number. An empty piece is an error, so
// "1,,2" and "1,2," are both refused. Repeated options add to the same list.
bool parse_layer_prune(const char * data, std::vector<int> & prune_layers) {
    std::vector<std::string> pieces;
    std::string cur;
    for (const char * p = data;; ++p) {
        if (*p == ',' || *p == 0) {
            pieces.push_back(cur);
            cur.clear();
            if (*p == 0) {
                break;
            }
        } else {
            cur += *p;
        }
    }
    for (const std::string & piece : pieces) {
        const char * s = piece.c_str();
        char * end = nullptr;
        errno = 0;
        const long v = strtol(s, &end, 10);
        // Refusing negative numbers also keeps -1 free as the end mark of the array built in
        // vomba_quantize.
        if (end == s || errno != 0 || v < 0 || v > INT32_MAX) {
            printf("\n%s: invalid layer id '%s'\n\n", __func__, piece.c_str());
            return false;
        }
        prune_layers.push_back((int) v);
    }
    // Sorted first because unique drops only neighbouring duplicates: "5,3,5" becomes 3, 5.
    std::sort(prune_layers.begin(), prune_layers.end());
    prune_layers.erase(std::unique(prune_layers.begin(), prune_layers.end()), prune_layers.end());
    return true;
}

// Every file of a model: the path itself, or all parts when it is the first of a split model.
std::vector<std::string> input_paths(const std::string & path) {
    std::vector<std::string> paths = { path };
    // The split count is metadata, so no tensor data is loaded to find it.
    vorf_init_params p = { /*no_alloc*/ true, nullptr };
    vorf_context * ctx = vorf_init_from_file(path.c_str(), p);
    // An unreadable file is no error here: its path is returned alone, and the quantization call
    // is left to fail on it.
    if (ctx == nullptr) {
        return paths;
    }
    for (int64_t i = 0; i < vorf_get_n_kv(ctx); ++i) {
        const char * key = vorf_get_key(ctx, i);
        if (strcmp(key, "split.count") == 0 && vorf_get_kv_type(ctx, i) == VORF_TYPE_UINT16) {
            const int n = vorf_get_val_u16(ctx, i);
            std::vector<char> prefix(4096, 0);
            // The prefix is asked for as part 0 of n; when the path yields none, it stands alone
            // as a single file.
            if (n > 1 && vomba_split_prefix(prefix.data(), prefix.size(), path.c_str(), 0, n) > 0) {
                paths.clear();
                std::vector<char> buf(4096, 0);
                for (int k = 0; k < n; ++k) {
                    vomba_split_path(buf.data(), buf.size(), prefix.data(), k, n);
                    paths.emplace_back(buf.data());
                }
            }
        }
    }
    vorf_free(ctx);
    return paths;
}

// Compares what the paths resolve to, not their text, so a link to a file, or "./a" against "a",
// counts as the same. An output that does not exist yet gives an error or false, and the answer is
// no either way.
bool same_file(const std::string & a, const std::string & b) {
    std::error_code ec;
    const bool eq = std::filesystem::equivalent(a, b, ec);
    return !ec && eq;
}

} // namespace

// Works in a fixed order: options, importance matrix, end-marked arrays, positional arguments, the
// check against overwriting input, then the quantization. params holds bare pointers into the
// local vectors, so each must be complete before its data() is taken and stay unchanged until
// vomba_model_quantize returns.
int vomba_quantize(int argc, char ** argv) {
    // Keeps '.' as the decimal point when numbers are parsed and printed.
    setlocale(LC_NUMERIC, "C");
    if (argc < 3) {
        usage(argv[0]);
    }

    vomba_model_quantize_params params = vomba_model_quantize_default_params();

    int arg_idx = 1;
    std::string imatrix_file;
    std::vector<std::string> included_weights;
    std::vector<std::string> excluded_weights;
    std::vector<vomba_model_kv_override> kv_overrides;
    std::vector<tensor_type_option> tensor_types;
    std::vector<int> prune_layers;

    // Moves arg_idx onto the option's value, and the loop's own increment then steps past it. With
    // nothing left it ends in usage(), so a trailing "--imatrix" does not read past the arguments.
    auto value = [&]() -> const char * {
        if (arg_idx + 1 >= argc) {
            usage(argv[0]);
        }
        return argv[++arg_idx];
    };

    // Options come before the positional arguments: the first argument without "--" ends the loop,
    // and an option after it would be taken as positional.
    for (; arg_idx < argc && strncmp(argv[arg_idx], "--", 2) == 0; arg_idx++) {
        const std::string a = argv[arg_idx];
        if (a == "--leave-output-tensor") {
            params.quantize_output_tensor = false;
        } else if (a == "--output-tensor-type") {
            params.output_tensor_type = parse_zarn_type(value());
            if (params.output_tensor_type == ZARN_TYPE_COUNT) {
                usage(argv[0]);
            }
        } else if (a == "--token-embedding-type") {
            params.token_embedding_type = parse_zarn_type(value());
            if (params.token_embedding_type == ZARN_TYPE_COUNT) {
                usage(argv[0]);
            }
        } else if (a == "--tensor-type") {
            if (!parse_tensor_type(value(), tensor_types)) {
                usage(argv[0]);
            }
        } else if (a == "--tensor-type-file") {
            if (!parse_tensor_type_file(value(), tensor_types)) {
                usage(argv[0]);
            }
        } else if (a == "--prune-layers") {
            if (!parse_layer_prune(value(), prune_layers)) {
                usage(argv[0]);
            }
        } else if (a == "--override-kv") {
            if (!common_string_parse_kv_override(value(), kv_overrides)) {
                common_log_flush(common_log_main());
                usage(argv[0]);
            }
        } else if (a == "--dry-run") {
            params.dry_run = true;
        } else if (a == "--allow-requantize") {
            params.allow_requantize = true;
        } else if (a == "--pure") {
            params.pure = true;
        } else if (a == "--imatrix") {
            imatrix_file = value();
        } else if (a == "--include-weights") {
            included_weights.emplace_back(value());
        } else if (a == "--exclude-weights") {
            excluded_weights.emplace_back(value());
        } else if (a == "--keep-split") {
            params.keep_split = true;
        } else {
            usage(argv[0]);
        }
    }

    // Two arguments must remain after the options. The accepted forms are "input type" and "input
    // output type", each with an optional thread count.
    if (argc - arg_idx < 2) {
        printf("%s: bad arguments\n", argv[0]);
        usage(argv[0]);
    }
    if (!included_weights.empty() && !excluded_weights.empty()) {
        usage(argv[0]);
    }

    // Declared at this level because params.imatrix points into its entries, which in turn point
    // into its data; both must live until the quantization is done.
    prepared_imatrix imatrix;
    if (!imatrix_file.empty()) {
        // Has to run before the override array is closed below, since it appends its own overrides
        // to the user's.
        const bool ok = prepare_imatrix(imatrix_file, included_weights, excluded_weights, imatrix, kv_overrides);
        if (!ok) {
            return 1;
        }
        // Entries is empty when the file held none or the filters removed them all; the run then
        // goes on without a matrix.
        if (!imatrix.entries.empty()) {
            params.imatrix = imatrix.entries.data();
        }
    }

    if (!kv_overrides.empty()) {
        // An empty key marks the end of the array. data() is taken after this last insertion
        // because growing the vector can move it.
        kv_overrides.emplace_back();
        kv_overrides.back().key[0] = 0;
        params.kv_overrides = kv_overrides.data();
    }
    std::vector<vomba_model_tensor_type> tensor_type_arr;
    if (!tensor_types.empty()) {
        for (const tensor_type_option & t : tensor_types) {
            // The names are borrowed from tensor_types, so that list must not change from here on.
            tensor_type_arr.push_back({ t.name.c_str(), t.type });
        }
        tensor_type_arr.push_back({ nullptr, ZARN_TYPE_COUNT });
        params.tensor_types = tensor_type_arr.data();
    }
    std::vector<int32_t> prune_arr(prune_layers.begin(), prune_layers.end());
    if (!prune_arr.empty()) {
        // -1 ends the array and cannot clash with a layer, as parse_layer_prune lets no negative
        // number through.
        prune_arr.push_back(-1);
        params.prune_layers = prune_arr.data();
    }

    vomba_backend_init();

    const std::string fname_inp = argv[arg_idx];
    arg_idx++;
    std::string fname_out;
    std::string ftype_str;
    // The second argument is tried as a type first. With "models/a.vorf Q4_0" the output becomes
    // "models/zarn-model-Q4_0.vorf", beside the input; with --keep-split the ending is left off,
    // as the name is then the prefix of the parts. A dry run leaves the output name empty in this
    // form.
    if (try_parse_ftype(argv[arg_idx], params.ftype, ftype_str)) {
        if (!params.dry_run) {
            const size_t pos = fname_inp.find_last_of("/\\");
            const std::string dir = pos == std::string::npos ? "" : fname_inp.substr(0, pos + 1);
            fname_out = dir + "zarn-model-" + ftype_str + (params.keep_split ? "" : ".vorf");
        }
        arg_idx++;
    } else {
        fname_out = argv[arg_idx];
        // "out.vorf" becomes "out", the prefix from which the part names are built.
        if (params.keep_split && fname_out.size() >= 5 && fname_out.compare(fname_out.size() - 5, 5, ".vorf") == 0) {
            fname_out.resize(fname_out.size() - 5);
        }
        arg_idx++;
        if (argc <= arg_idx) {
            fprintf(stderr, "%s: missing ftype\n", __func__);
            return 1;
        }
        if (!try_parse_ftype(argv[arg_idx], params.ftype, ftype_str)) {
            fprintf(stderr, "%s: invalid ftype '%s'\n", __func__, argv[arg_idx]);
            return 1;
        }
        arg_idx++;
    }
    // COPY and F32 carry the same file type, so only the row's name tells them apart; giving the
    // number selects F32 and no copy.
    if (ftype_str == "COPY") {
        params.only_copy = true;
    }
    if (argc > arg_idx) {
        const char * s = argv[arg_idx];
        char * end = nullptr;
        errno = 0;
        const long v = strtol(s, &end, 10);
        // A long can be wider than 32 bits: 3000000000 may then pass strtol with errno 0 and is
        // caught by the range test, and the message falls back on ERANGE.
        if (end == s || errno != 0 || v < INT32_MIN || v > INT32_MAX) {
            const char * why = end == s ? "no number" : strerror(errno != 0 ? errno : ERANGE);
            fprintf(stderr, "%s: invalid nthread '%s' (%s)\n", __func__, s, why);
            return 1;
        }
        params.nthread = (int32_t) v;
    }

    if (!params.dry_run) {
        // every output file against every input file, links resolved: writing one that is read would destroy it
        const std::vector<std::string> inputs = input_paths(fname_inp);
        std::vector<std::string> outputs;
        // One output name is built for each input part with the same index and count, so an
        // unsplit input gives a single part name. Without --keep-split the name given is the only
        // output.
        if (params.keep_split) {
            std::vector<char> buf(4096, 0);
            const int n = (int) inputs.size();
            for (int k = 0; k < n; ++k) {
                if (vomba_split_path(buf.data(), buf.size(), fname_out.c_str(), k, n) > 0) {
                    outputs.emplace_back(buf.data());
                }
            }
        } else {
            outputs.push_back(fname_out);
        }
        for (const std::string & o : outputs) {
            for (const std::string & i : inputs) {
                if (same_file(i, o)) {
                    fprintf(stderr, "%s: error: input and output files are the same: '%s'\n", __func__, fname_inp.c_str());
                    return 1;
                }
            }
        }
    }

    vomba_print_build_info();
    // No newline yet: the thread count may follow on the same line, and the newline after it
    // closes both forms.
    if (params.dry_run) {
        fprintf(stderr, "%s: calculating quantization size for '%s' as %s", __func__, fname_inp.c_str(), ftype_str.c_str());
    } else {
        fprintf(stderr, "%s: quantizing '%s' to '%s' as %s", __func__, fname_inp.c_str(), fname_out.c_str(), ftype_str.c_str());
    }
    if (params.nthread > 0) {
        fprintf(stderr, " using %d threads", params.nthread);
    }
    fprintf(stderr, "\n");

    const int64_t t_main_start_us = vomba_time_us();
    int64_t t_quantize_us = 0;
    {
        const int64_t t_start_us = vomba_time_us();
        if (vomba_model_quantize(fname_inp.c_str(), fname_out.c_str(), &params) != 0) {
            fprintf(stderr, "%s: failed to quantize model from '%s'\n", __func__, fname_inp.c_str());
            return 1;
        }
        t_quantize_us = vomba_time_us() - t_start_us;
    }
    const int64_t t_main_end_us = vomba_time_us();
    printf("\n");
    printf("%s: quantize time = %8.2f ms\n", __func__, t_quantize_us / 1000.0);
    printf("%s:    total time = %8.2f ms\n", __func__, (t_main_end_us - t_main_start_us) / 1000.0);
    vomba_backend_free();
    return 0;
}

int main(int argc, char ** argv) {
    return vomba_quantize(argc, argv);
}
