/*
 * Compiles a model package into a bundle folder. The manifest leads to the model file, which is
 * decoded and checked against its own description; the weights are then gathered into one file,
 * and the program text, metadata and binary description are written beside it. Weights must be
 * relocated before the program is printed, because relocation rewrites the references the text
 * contains. compileModel builds all this in a hidden staging folder and renames it to its final
 * name only once complete, so readers don't meet a half-written bundle, and it removes the staging
 * folder on failure.
 */
#include "coreml/package/ModelCompiler.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include <stdlib.h>

#include "coreml/MLModel.hpp"
#include "coreml/MLModelError.hpp"
#include "coreml/mil/MilError.hpp"
#include "coreml/mil/WeightBlobFile.hpp"
#include "coreml/package/BundleMetadataJson.hpp"
#include "coreml/package/ModelSpecification.hpp"
#include "coreml/package/PackageManifest.hpp"
#include "coreml/package/ProgramPrinter.hpp"
#include "coreml/package/WeightBlobWriter.hpp"
#include "platform/Environment.hpp"

namespace coreml {
namespace {

namespace fs = std::filesystem;

constexpr const char* modelPathPrefix = "@model_path/";
constexpr const char* bundleWeightPath = "@model_path/weights/weight.bin";

// Marked noreturn so that functions such as open below can end in a call to it without returning a
// value.
[[noreturn]] void malformed(const std::string& what) { throw MLModelError(MLModelError::Kind::malformedBundle, what); }

std::vector<std::byte> readFile(const fs::path& file, const std::string& name) {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    // Opening a folder as a file can succeed on some systems, so folders are ruled out explicitly.
    // The stream was opened at its end, which makes tellg below the file's size.
    if (!in || fs::is_directory(file)) malformed("'" + name + "' is missing or cannot be read");
    std::vector<std::byte> bytes(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!in) malformed("'" + name + "' cannot be read");
    return bytes;
}

void writeFile(const fs::path& file, std::span<const char> bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing before the test flushes the buffer, so an error that shows up only at the final
    // write, such as a full disk, is still reported.
    out.close();
    if (!out) throw fs::filesystem_error("cannot write", file, std::make_error_code(std::errc::io_error));
}

// Calls `visit` on every literal of the program, nested ones included, with the label of the
// operation (or attribute) that holds it.
using LiteralVisitor = std::function<void(Literal&, const std::string&)>;

// Declared ahead because literals and data contain each other, and the two visitors recurse in
// turn.
void visitDatum(Datum& d, const std::string& where, const LiteralVisitor& visit);

void visitLiteral(Literal& literal, const std::string& where, const LiteralVisitor& visit) {
    // The literal itself is visited before its payload, so the visitor may change the literal and
    // the walk then descends into whatever payload it has afterwards.
    visit(literal, where);
    visitDatum(literal.payload, where, visit);
}

void visitDatum(Datum& d, const std::string& where, const LiteralVisitor& visit) {
    if (d.kind == Datum::Kind::typed && d.typed) visitLiteral(*d.typed, where, visit);
    for (Datum& item : d.items) visitDatum(item, where, visit);
}

// An operand is either a literal or a list of further operands; references to other values hold no
// literal and are passed over.
void visitOperand(Operand& operand, const std::string& where, const LiteralVisitor& visit) {
    if (operand.kind == Operand::Kind::literal && operand.literal) visitLiteral(*operand.literal, where, visit);
    for (Operand& item : operand.items) visitOperand(item, where, visit);
}

void visitBlock(Block& block, const std::string& function, const LiteralVisitor& visit) {
    for (Operation& op : block.operations) {
        // The label is built once per operation and handed down unchanged, so an error in a deeply
        // nested literal still names the operation that holds it. Operations in inner blocks get
        // labels of their own with the same function name.
        const std::string where = "function '" + function + "', operation '" + op.type + "' \"" + op.nameAttribute() + "\"";
        for (auto& [key, literal] : op.attributes) visitLiteral(literal, where, visit);
        for (auto& [key, operand] : op.arguments) visitOperand(operand, where, visit);
        for (Block& inner : op.blocks) visitBlock(inner, function, visit);
    }
}

void visitProgram(Program& program, const LiteralVisitor& visit) {
    for (auto& [key, literal] : program.attributes) visitLiteral(literal, "program attribute '" + key + "'", visit);
    for (Function& fn : program.functions) {
        for (auto& [key, literal] : fn.attributes) visitLiteral(literal, "function '" + fn.name + "' attribute '" + key + "'", visit);
        visitBlock(fn.body, fn.name, visit);
    }
}

// Copies every blob the program references into one new weight file and points the
// references at it. Blobs referenced several times are copied once.
class WeightRelocator {
public:
    WeightRelocator(fs::path modelFolder, std::string modelFolderName, fs::path target)
        : modelFolder_(std::move(modelFolder)), modelFolderName_(std::move(modelFolderName)), target_(std::move(target)) {}

    void relocate(Program& program) {
        visitProgram(program, [this](Literal& literal, const std::string& where) {
            if (literal.blob) relocate(literal, where);
        });
        // Without a writer no blob was met, and then no weight file is made. Otherwise the file is
        // complete only after this call, which must follow the last blob added.
        if (writer_) writer_->finish();
    }

private:
    void relocate(Literal& literal, const std::string& where) {
        const BlobReference& ref = *literal.blob;
        const std::string file = sourceFile(ref.path, where);
        // Blobs are identified by normalised file name and offset, not by content: equal data
        // stored at two offsets is copied twice.
        const auto key = std::make_pair(file, ref.offset);
        auto done = relocated_.find(key);
        if (done == relocated_.end()) {
            const std::shared_ptr<const WeightBlobFile>& blobs = open(file, where);
            BlobRecord record;
            try {
                record = blobs->record(ref.offset);
            } catch (const MilError& error) {
                throw MLModelError(error.kind() == MilError::Kind::unsupportedOperation ? MLModelError::Kind::unsupportedOperation
                                                                                        : MLModelError::Kind::malformedBundle,
                                   std::string(error.what()) + ", named by " + where);
            }
            check(literal, record, where);
            // The folder and file are created when the first blob has passed its checks, so a
            // program without blobs leaves no empty weights folder.
            if (!writer_) {
                fs::create_directories(target_.parent_path());
                writer_.emplace(target_);
            }
            const std::uint32_t code = *blobCodeOf(record.type);
            done = relocated_.emplace(key, writer_->add(code, record.data, record.paddingBits)).first;
        } else {
            // The file is certainly open, as an entry in relocated_ is made only after open
            // succeeded. The check is repeated because a second literal may declare a different
            // type or shape for the same blob.
            const BlobRecord record = files_.at(file)->record(ref.offset);
            check(literal, record, where);
        }
        // Replaces the reference that ref points into, so ref must not be used after this.
        literal.blob = BlobReference{bundleWeightPath, done->second};
    }

    // Compares the declared element type, then the number of values. A shape of 2, 3, 4 needs 24
    // values, and a shape without dimensions needs one.
    static void check(const Literal& literal, const BlobRecord& record, const std::string& where) {
        if (record.type != literal.type.elementType) {
            malformed(where + " declares " + literal.type.toString() + " but its weight blob holds " +
                      std::string(elementTypeName(record.type)) + " values");
        }
        // With an unknown rank, or a negative (unknown) dimension below, the count can't be
        // computed, so only the element type is checked.
        if (literal.type.variadicRank) return;
        std::uint64_t count = 1;
        for (std::int64_t d : literal.type.dims) {
            if (d < 0) return;
            // Tests for overflow by division before multiplying, so that a huge shape can't wrap
            // round to a count that happens to match. The d > 0 test keeps a zero dimension from
            // dividing by zero.
            if (d > 0 && count > UINT64_MAX / static_cast<std::uint64_t>(d)) malformed(where + " declares " + literal.type.toString());
            count *= static_cast<std::uint64_t>(d);
        }
        if (count != record.elementCount) {
            malformed(where + " declares " + literal.type.toString() + " (" + std::to_string(count) +
                      " values) but its weight blob holds " + std::to_string(record.elementCount));
        }
    }

    // The package-relative name of the weight file `path` ("@model_path/weights/weight.bin").
    std::string sourceFile(const std::string& path, const std::string& where) const {
        const std::string prefix = modelPathPrefix;
        if (path.rfind(prefix, 0) != 0) malformed(where + " names weight file '" + path + "' outside the model folder");
        const fs::path relative(path.substr(prefix.size()));
        if (relative.empty() || relative.is_absolute()) malformed(where + " names weight file '" + path + "'");
        // Looks at the path as written, before normalising, since normalising would fold "a/../b"
        // into "b" and hide the step upwards.
        for (const auto& part : relative) {
            if (part == "..") malformed(where + " names weight file '" + path + "' outside the model folder");
        }
        // Different spellings of one file, such as "weights/./weight.bin" and
        // "weights/weight.bin", become the same key, so the file is opened once and its blobs are
        // shared.
        return relative.lexically_normal().generic_string();
    }

    // Opens each file at most once and keeps it open for the relocator's lifetime. The returned
    // reference stays valid as more files are added, because a std::map does not move its
    // elements.
    const std::shared_ptr<const WeightBlobFile>& open(const std::string& file, const std::string& where) {
        auto found = files_.find(file);
        if (found != files_.end()) return found->second;
        const fs::path path = modelFolder_ / file;
        const std::string name = modelFolderName_ + "/" + file;
        std::error_code error;
        if (!fs::is_regular_file(path, error)) malformed("weight file '" + name + "' named by " + where + " is missing");
        try {
            return files_.emplace(file, WeightBlobFile::open(path)).first->second;
        } catch (const MilError& e) {
            malformed(std::string(e.what()) + ", named by " + where);
        }
    }

    fs::path modelFolder_;
    std::string modelFolderName_;
    fs::path target_;
    std::map<std::string, std::shared_ptr<const WeightBlobFile>> files_;
    // Maps a source file and offset to the blob's offset in the new weight file.
    std::map<std::pair<std::string, std::uint64_t>, std::uint64_t> relocated_;
    // Empty until the first blob is copied.
    std::optional<WeightBlobWriter> writer_;
};

bool isStateType(const TypeSpec& type) { return type.kind == TypeSpec::Kind::state; }

// The description must speak of the program's own parameters and results.
void checkFunctionSchema(const Function& fn, const FunctionSchema& schema) {
    // Returns null for an unknown name, which callers must test before looking at the type.
    const auto parameter = [&](const std::string& name) -> const NamedType* {
        for (const NamedType& p : fn.parameters) {
            if (p.name == name) return &p;
        }
        return nullptr;
    };
    const std::string where = " of the model description is not ";
    for (const FeatureSchema& f : schema.inputs) {
        const NamedType* p = parameter(f.name);
        // States are parameters of the program too, so finding the name isn't enough: an input
        // must not have a state type, and a described state must have one.
        if (p == nullptr || isStateType(p->type)) malformed("input '" + f.name + "'" + where + "a parameter of function '" + fn.name + "'");
    }
    for (const FeatureSchema& f : schema.states) {
        const NamedType* p = parameter(f.name);
        if (p == nullptr || !isStateType(p->type)) malformed("state '" + f.name + "'" + where + "a state of function '" + fn.name + "'");
    }
    for (const FeatureSchema& f : schema.outputs) {
        if (std::find(fn.body.outputs.begin(), fn.body.outputs.end(), f.name) == fn.body.outputs.end()) {
            malformed("output '" + f.name + "'" + where + "a result of function '" + fn.name + "'");
        }
    }
}

void checkDescription(const ModelSpecification& spec) {
    const Program& program = *spec.program;
    const BundleMetadata& d = spec.description;
    // Tested first, so the lookups below can count on a named default function being in the
    // program.
    if (!d.defaultFunctionName.empty() && program.function(d.defaultFunctionName) == nullptr) {
        malformed("the default function '" + d.defaultFunctionName + "' is not in the program");
    }
    if (!d.functions.empty()) {
        for (const FunctionSchema& schema : d.functions) {
            const Function* fn = program.function(schema.name);
            if (fn == nullptr) malformed("the described function '" + schema.name + "' is not in the program");
            checkFunctionSchema(*fn, schema);
        }
        return;
    }
    const Function* fn = program.function(d.defaultFunctionName.empty() ? "main" : d.defaultFunctionName);
    // Reached with no function only when no default is named and there is no "main"; a program
    // with a single function is then unambiguous, whatever that function is called.
    if (fn == nullptr && program.functions.size() == 1) fn = &program.functions.front();
    if (fn == nullptr) malformed("the program has no function 'main'");
    checkFunctionSchema(*fn, FunctionSchema{fn->name, d.inputs, d.outputs, d.states});
}

std::string coreMLData(const ModelSpecification& spec) {
    // The layout the original runtime uses: the model type, then the description's length
    // and bytes.
    std::string bytes(12, '\0');
    // The header is 12 bytes: a 4-byte type at offset 0 and an 8-byte length at offset 4, both in
    // the machine's own byte order. A 300-byte description thus gives 312 bytes. They are copied
    // with memcpy because offset 4 is not aligned for a 64-bit integer.
    const std::uint32_t type = ModelSpecification::mlProgramField;
    const std::uint64_t length = spec.descriptionBytes.size();
    std::memcpy(bytes.data(), &type, 4);
    std::memcpy(bytes.data() + 4, &length, 8);
    bytes.append(reinterpret_cast<const char*>(spec.descriptionBytes.data()), spec.descriptionBytes.size());
    return bytes;
}

std::string unsupportedTypeMessage(const std::string& type, const fs::path& package) {
    return "unsupported Core ML model type '" + type + "' in '" + package.string() +
           "': only ML Program (mlprogram, specificationVersion >= 6) models are supported; re-convert with "
           "convert_to=\"mlprogram\"";
}

// Each thread seeds its own generator once, so concurrent compilations need no lock and draw
// different names in practice.
std::string randomSuffix() {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    std::ostringstream text;
    text << std::hex << generator();
    return text.str();
}

fs::path defaultDestination() {
    fs::path base = "/tmp";
    // An unset, empty or relative TMPDIR is ignored in favour of /tmp; a relative one would make
    // the result depend on the working directory.
    if (const auto tmp = platform::Environment::get("TMPDIR"); tmp && !tmp->empty() && fs::path(*tmp).is_absolute()) {
        base = *tmp;
    }
    std::string pattern = (base / "coreml-compiled-XXXXXX").string();
    // mkdtemp creates the folder and overwrites the six X characters in place, so pattern holds
    // the real name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw fs::filesystem_error("cannot create a folder for the compiled model", base,
                                   std::error_code(errno, std::generic_category()));
    }
    return pattern;
}

// Moves the finished `staging` folder to `bundle`, replacing what is there.
void moveIntoPlace(const fs::path& staging, const fs::path& bundle) {
    std::error_code error;
    // This is enough when nothing is there yet, or only an empty folder; a folder with contents
    // makes the rename fail and leads to the swap below.
    fs::rename(staging, bundle, error);
    if (!error) return;
    // If nothing stands at the destination, the failure has another cause and moving an old bundle
    // aside can't help. symlink_status looks at the link itself, so a dangling link counts as
    // present.
    if (!fs::exists(fs::symlink_status(bundle))) throw fs::filesystem_error("cannot move the compiled model", staging, bundle, error);
    // Keep the old bundle until the new one is in place, so that a failure leaves one of them.
    const fs::path old = bundle.parent_path() / ("." + bundle.filename().string() + ".old-" + randomSuffix());
    fs::rename(bundle, old);
    fs::rename(staging, bundle, error);
    if (error) {
        // Puts the previous bundle back before reporting the failure.
        fs::rename(old, bundle);
        throw fs::filesystem_error("cannot move the compiled model", staging, bundle, error);
    }
    // The new bundle is already in place, so failing to delete the old one is not treated as an
    // error.
    fs::remove_all(old, error);
}

}  // namespace

// The bundle folder must already exist, since writeFile creates none. On an error this leaves
// whatever was written so far, and cleaning up falls to the caller.
void writeCompiledBundle(const fs::path& package, const fs::path& bundle) {
    std::error_code error;
    if (!fs::is_directory(package, error)) malformed("'" + package.string() + "' is not a folder or does not exist");
    const PackageManifest manifest = PackageManifest::read(package);
    const fs::path relativeModel = fs::path("Data") / manifest.rootModelPath;
    const std::vector<std::byte> bytes = readFile(package / relativeModel, relativeModel.generic_string());
    ModelSpecification spec = decodeModelSpecification(bytes, relativeModel.generic_string());
    if (!spec.isMLProgram()) {
        // A type field of zero means no model was found at all, which is malformed input; a
        // recognisable model of another kind is reported as unsupported instead.
        if (spec.typeField == 0) malformed("'" + relativeModel.generic_string() + "' holds no model");
        throw MLModelError(MLModelError::Kind::unsupportedOperation, unsupportedTypeMessage(modelTypeFieldName(spec.typeField), package));
    }
    checkDescription(spec);
    // The model file's own folder is what "@model_path/" stands for: with the root model
    // "X/model.mlmodel", weights are looked up under "Data/X" in the package.
    WeightRelocator(package / relativeModel.parent_path(), relativeModel.parent_path().generic_string(),
                    bundle / "weights" / "weight.bin")
        .relocate(*spec.program);
    const std::string text = printProgram(*spec.program);
    writeFile(bundle / "model.mil", text);
    writeFile(bundle / "metadata.json", bundleMetadataJson(spec));
    writeFile(bundle / "coremldata.bin", coreMLData(spec));
}

fs::path MLModel::compileModel(const fs::path& packagePath, const std::optional<fs::path>& destinationFolder) {
    const fs::path folder = destinationFolder ? *destinationFolder : defaultDestination();
    fs::create_directories(folder);
    fs::path name = packagePath.lexically_normal();
    // A trailing slash leaves the path without a file name; its parent is then the package itself,
    // so both spellings give "X.mlmodelc".
    if (!name.has_filename()) name = name.parent_path();  // "X.mlpackage/"
    const fs::path bundle = folder / name.filename().replace_extension(".mlmodelc");
    // Staging sits in the same folder as the bundle so that the final step can be a rename within
    // one file system, and the random suffix keeps simultaneous compilations of one package apart.
    const fs::path staging = folder / ("." + bundle.filename().string() + ".partial-" + randomSuffix());
    fs::create_directory(staging);
    try {
        try {
            writeCompiledBundle(packagePath, staging);
        } catch (const MLModelError& e) {
            // Keeps the error's kind and adds the package path to its message. Other exceptions,
            // such as filesystem errors, skip this handler and reach the outer one unchanged.
            throw MLModelError(e.kind(), "cannot compile model package '" + packagePath.string() + "': " + e.what());
        }
        moveIntoPlace(staging, bundle);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        // Only a temporary folder made here is removed, and only if empty, as fs::remove does not
        // delete contents. A folder the caller named is kept, even if it was created by this call.
        // The error codes are ignored so that the original exception is the one rethrown.
        if (!destinationFolder) fs::remove(folder, ignored);
        throw;
    }
    return bundle;
}

}  // namespace coreml
