/*
 * Turns a parsed Core ML program into a plan of kernel steps over numbered slots, then runs that
 * plan for each prediction. Planning gives each value a slot, runs operations on constants at
 * load, defers weight decompressions, and then refines the same plan in a fixed order: products,
 * element-wise fusion, decoding, workspace assignment, release of unread constants. A prediction
 * borrows a workspace from a pool guarded by a mutex, copies its inputs and states in, runs the
 * steps and returns the workspace when the Prediction dies. Constants sit in the plan and are
 * shared by concurrent predictions, while computed values live in workspace tensors that several
 * slots may share.
 */
#include "coreml/mil/ProgramModel.hpp"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <optional>
#include <sstream>
#include <unordered_map>

#include "coreml/mil/ConstantDecoder.hpp"
#include "coreml/mil/ElementwiseFusion.hpp"
#include "coreml/mil/MilError.hpp"
#include "coreml/mil/ProgramParser.hpp"
#include "coreml/mil/Plan.hpp"
#include "coreml/mil/ProductPlanner.hpp"
#include "coreml/mil/ProgramProfile.hpp"
#include "coreml/mil/ops/MatrixProduct.hpp"
#include "coreml/mil/ops/OpKernel.hpp"

namespace coreml {

// The mutable memory of one prediction. The slots vector has one pointer per plan slot, aimed
// either at an element of tensors or at a constant owned by the plan, so tensors must not be
// resized once slots has been filled.
struct Prediction::Workspace {
    std::vector<Tensor> tensors;
    std::vector<Tensor*> slots;
};

namespace {

// A file that cannot be opened counts as a malformed bundle; an empty one yields an empty string
// and is left to the parser.
std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw MilError(MilError::Kind::malformedBundle, "'" + file.string() + "' cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The declared shape of a tensor type when every dimension is known.
std::optional<Dims> staticShape(const TypeSpec& type) {
    // No result means "not known before running", and callers then skip their shape checks or
    // presizing. For example, dimensions 1, 3, 224 give a shape, while 1, -1, 224 give none.
    if (type.kind != TypeSpec::Kind::tensor || type.variadicRank || type.elementType == ElementType::string) return std::nullopt;
    // Dims holds a fixed number of dimensions, so a longer declared rank has to be turned away
    // before the push_back calls below.
    if (type.dims.size() > static_cast<std::size_t>(Dims::capacity)) return std::nullopt;
    Dims shape;
    for (std::int64_t d : type.dims) {
        // A negative dimension stands for one whose size is unknown until run time; zero is a
        // known size and is kept.
        if (d < 0) return std::nullopt;
        shape.push_back(d);
    }
    return shape;
}

// Fails when an operation computed a shape its program declares otherwise: running on with it
// would only fail later, further from the cause, or compute garbage.
void checkDeclaredShapes(const std::string& type, const std::string& label, const std::vector<std::pair<int, Dims>>& declared,
                         const std::vector<int>& outputs, Tensor* const* slots, MilError::Kind kind) {
    // Each declared entry pairs a position among the step's outputs with a shape; outputs maps
    // that position to a slot, and slots maps the slot to its tensor.
    for (const auto& [index, shape] : declared) {
        const Tensor& t = *slots[outputs[static_cast<std::size_t>(index)]];
        // A list value is not compared, since its declared shape would not describe a single
        // tensor.
        if (t.dtype() == DType::list || t.shape() == shape) continue;
        throw MilError(kind, "operation '" + type + "'" + (label.empty() ? "" : " (\"" + label + "\")") + " computed output " +
                                 std::to_string(index) + " of shape " + t.shape().toString() + " but the program declares " +
                                 shape.toString());
    }
}

// Operations that must run per call even when their operands are constant.
bool mayFold(const std::string& type) {
    // rfind with position 0 matches only at the start, so it works as a prefix test. Folding a
    // random operation would freeze one draw for all predictions, and the state operations depend
    // on arrays handed in with each call.
    return type.rfind("random_", 0) != 0 && type != "read_state" && type != "write_state" &&
           type != "coreml_update_state";
}

// Walks one function in program order and fills the plan with slots, constants and steps. It keeps
// references to the plan, the blob store and the function, and the deferred decoders it stores in
// the plan capture the planner itself, so all of these must outlive the last decoding.
class Planner {
public:
    Planner(ProgramModel::Plan& plan, BlobStore& blobs, std::string modelName, const Function& fn)
        : plan_(plan), blobs_(blobs), modelName_(std::move(modelName)), fn_(fn) {}

    void build() {
        const std::optional<int> opset = opsetNumber(fn_.opset);
        if (!opset) unsupported("opset '" + fn_.opset + "' is not one this runtime knows (ios15 … ios18, ios26)");
        plan_.opset = *opset;
        // The counts must be complete before the first operation is planned, because fold asks
        // them whether a constant has any other reader, even one further down the function.
        countUses(fn_.body);
        for (const NamedType& p : fn_.parameters) {
            // A state parameter wraps one tensor type. The slot takes the wrapped type, so
            // operations and shape checks see an ordinary tensor.
            if (p.type.kind == TypeSpec::Kind::state && p.type.children.size() == 1 &&
                p.type.children[0].kind == TypeSpec::Kind::tensor) {
                plan_.stateSlots.push_back(addSlot(p.name, p.type.children[0], -1, fn_.location));
                continue;
            }
            if (p.type.kind != TypeSpec::Kind::tensor) {
                unsupported("parameter '" + p.name + "' of type " + p.type.toString() + " is not supported");
            }
            plan_.inputSlots.push_back(addSlot(p.name, p.type, -1, fn_.location));
        }
        // Operations are planned in textual order, which lets lookup reject a name that is read
        // before it is defined.
        for (const Operation& op : fn_.body.operations) addOperation(op);
        for (const std::string& name : fn_.body.outputs) {
            plan_.outputSlots.push_back(lookup(name, fn_.location));
            // The check comes after planning because the type belongs to the slot, which exists
            // only once the defining operation has been added.
            if (plan_.slots[static_cast<std::size_t>(plan_.outputSlots.back())].type.kind == TypeSpec::Kind::list)
                unsupported("output '" + name + "' is a list; only tensors can leave a function");
        }
    }

private:
    // How often each name is read anywhere in the function (a name a nested block defines
    // again counts for both: the count only errs high).
    void countUses(const Block& block) {
        // The lambda receives itself as an argument so that it can recurse through tuple items; a
        // generic lambda cannot name itself in its own body.
        const auto count = [&](const auto& self, const Operand& operand) -> void {
            if (operand.kind == Operand::Kind::variable) ++uses_[operand.name];
            for (const Operand& item : operand.items) self(self, item);
        };
        for (const Operation& op : block.operations) {
            for (const auto& [key, operand] : op.arguments) count(count, operand);
            for (const Block& inner : op.blocks) countUses(inner);
        }
        // Leaving a block is a read too. A constant that is both reshaped and returned thus counts
        // 2, which stops fold from taking its buffer away.
        for (const std::string& name : block.outputs) ++uses_[name];
    }

    [[noreturn]] void unsupported(const std::string& what) const {
        throw MilError(MilError::Kind::unsupportedOperation,
                       "model '" + modelName_ + "', function '" + fn_.name + "' (opset " + fn_.opset + "): " + what);
    }

    [[noreturn]] void invalid(const SourceLocation& at, const std::string& what) const {
        throw MilError(MilError::Kind::invalidProgram, "model '" + modelName_ + "', function '" + fn_.name + "', line " +
                                                           std::to_string(at.line) + ": " + what);
    }

    // What a kernel raised running on constants at load, from within its handler: the
    // program's fault. Its own failures name the operation; a shape its output was refused
    // (one too large for any tensor) is named here.
    [[noreturn]] void refuseFolded(const MilError& e, const OpContext& ctx) const {
        const std::string where = "model '" + modelName_ + "', function '" + fn_.name + "': ";
        // At load the operands are constants from the program, so a kernel's execution failure is
        // reported as an invalid program instead of a failed prediction.
        if (e.kind() == MilError::Kind::executionFailed) throw MilError(MilError::Kind::invalidProgram, where + e.what());
        if (e.kind() == MilError::Kind::shapeMismatch) {
            throw MilError(MilError::Kind::invalidProgram, where + ctx.operationName() + ": " + e.what());
        }
        // A bare rethrow passes on the exception being handled, with its kind and text unchanged.
        // It needs an active handler, so this function may be called only from inside a catch
        // block.
        throw;
    }

    // The one place where slots are created. The argument named constant is an index into
    // plan_.constants, or -1 for a value computed per prediction; foldView_ grows in step with
    // plan_.slots, so one index addresses both.
    int addSlot(const std::string& name, const TypeSpec& type, int constant, const SourceLocation& at) {
        if (names_.count(name) != 0) invalid(at, "variable '" + name + "' is defined twice");
        ProgramModel::Plan::Slot slot;
        slot.name = name;
        slot.type = type;
        slot.constant = constant;
        // This number is provisional: each computed value gets a tensor of its own here, and
        // assignWorkspaceTensors later renumbers them all so that values can share.
        if (constant < 0) slot.workspace = plan_.workspaceTensors++;
        const int index = static_cast<int>(plan_.slots.size());
        plan_.slots.push_back(std::move(slot));
        // The address of a constant is kept while further constants are appended, so
        // plan_.constants must be a container whose elements stay in place as it grows at the end.
        foldView_.push_back(constant >= 0 ? &plan_.constants[static_cast<std::size_t>(constant)] : nullptr);
        // A slot without a name is reachable only through the index returned here, so any number
        // of them can exist without clashing.
        if (!name.empty()) names_[name] = index;
        return index;
    }

    // The value goes in first and the slot then refers to it by position: the third constant gets
    // index 2. Each constant added this way has exactly one slot, which releaseUnreadConstants
    // relies on.
    int addConstant(Tensor value, const std::string& name, const TypeSpec& type, const SourceLocation& at) {
        plan_.constants.push_back(std::move(value));
        return addSlot(name, type, static_cast<int>(plan_.constants.size()) - 1, at);
    }

    Tensor decodeConstant(const Literal& literal, const std::string& what) {
        // The timer lives until the function returns, so the whole decoding is charged to the
        // decodeWeights phase.
        const ProgramProfile::PhaseTimer timer(ProgramProfile::LoadPhase::decodeWeights);
        return decodeLiteral(literal, &blobs_, what);
    }

    int lookup(const std::string& name, const SourceLocation& at) const {
        const auto found = names_.find(name);
        if (found == names_.end()) invalid(at, "unknown variable '" + name + "'");
        return found->second;
    }

    int literalSlot(const Literal& literal, const std::string& what) {
        return addConstant(decodeConstant(literal, what), "", literal.type, literal.location);
    }

    // Flattens an operand into slot indices. A variable or literal adds one slot; a tuple (a, b)
    // sets isTuple and adds the slots of a and b in order. The flag is what tells a tuple of one
    // apart from a plain value.
    void bindOperand(OperandBinding& binding, const Operand& operand, const std::string& what) {
        switch (operand.kind) {
            case Operand::Kind::variable: binding.slots.push_back(lookup(operand.name, operand.location)); break;
            case Operand::Kind::literal: binding.slots.push_back(literalSlot(*operand.literal, what)); break;
            case Operand::Kind::tuple:
                binding.isTuple = true;
                for (const Operand& item : operand.items) {
                    // The binding is one flat list, which could not show where an inner tuple
                    // begins and ends.
                    if (item.kind == Operand::Kind::tuple) invalid(item.location, "nested tuple operand in " + what);
                    bindOperand(binding, item, what);
                }
                break;
        }
    }

    // Tries the cases in turn: const, control flow, a kernel from the registry, a deferred
    // decompression, an immediate fold, and last a step that runs per prediction. The order
    // matters, since each case returns and the later ones assume that the earlier ones did not
    // apply.
    void addOperation(const Operation& op) {
        const std::string label = op.nameAttribute();
        const std::string what = "'" + op.type + "'" + (label.empty() ? "" : " (\"" + label + "\")");
        if (op.type == "const") {
            const Literal* value = op.attribute("val");
            if (value == nullptr) invalid(op.location, "const " + what + " has no value");
            if (op.outputs.size() != 1) invalid(op.location, "const " + what + " must have one output");
            // The constant takes the output's declared type, not the literal's own, because later
            // checks on the slot go by what the program declares.
            addConstant(decodeConstant(*value, op.outputs[0].name), op.outputs[0].name, op.outputs[0].type, op.location);
            return;
        }
        if (op.type == "cond" || op.type == "while_loop") {
            addControlFlow(op, label, what);
            return;
        }
        const KernelFn kernel = OpRegistry::standard().find(op.type);
        // Nested blocks are understood only for cond and while_loop, so any other operation that
        // carries blocks is refused even when a kernel of that name exists.
        if (kernel == nullptr || !op.blocks.empty()) {
            std::string text = "unsupported operation '" + op.type + "'";
            std::string detail;
            if (!label.empty()) detail = "op name \"" + label + "\"";
            if (!op.outputs.empty()) {
                detail += (detail.empty() ? "" : ", ") + std::string("output ") + op.outputs[0].name + ": " +
                          op.outputs[0].type.toString();
            }
            if (!detail.empty()) text += " (" + detail + ")";
            // classify turns probabilities into a label and a dictionary, outputs that only a
            // classifier model has; the probabilities themselves are an ordinary output.
            if (op.type == "classify") {
                text += "; classifier models are not supported: convert the model without a classifier "
                        "configuration and read its probabilities";
            }
            text += "; supported ops for " + fn_.opset + ": cond, const, while_loop";
            for (const std::string& name : OpRegistry::standard().names()) text += ", " + name;
            unsupported(text);
        }
        // This has to come before the operands are bound: bindOperand decodes literals at once,
        // which would read the very weights whose decoding is meant to wait.
        if (deferDecompression(op, kernel, label)) return;
        ProgramModel::Plan::Step step;
        step.kernel = kernel;
        step.type = op.type;
        step.label = label;
        // Starts true, so an operation without operands counts as constant and is folded unless
        // mayFold forbids it. Tensor attributes need no check, as they are literals.
        bool allConstant = true;
        for (const auto& [key, operand] : op.arguments) {
            OperandBinding binding;
            binding.name = key;
            bindOperand(binding, operand, what + " operand '" + key + "'");
            for (int s : binding.slots) allConstant = allConstant && plan_.slots[static_cast<std::size_t>(s)].constant >= 0;
            step.operands.push_back(std::move(binding));
        }
        // Older opsets pass constexpr parameters as attributes; treat every tensor attribute
        // other than the label as an operand.
        for (const auto& [key, value] : op.attributes) {
            // The attribute called name is only the label used in messages, and kernels take
            // tensors, so other kinds of attribute are passed over.
            if (key == "name" || value.type.kind != TypeSpec::Kind::tensor) continue;
            bool present = false;
            for (const OperandBinding& b : step.operands) present = present || b.name == key;
            // An argument wins over an attribute with the same key; binding both would give the
            // kernel two operands of one name.
            if (present) continue;
            OperandBinding binding;
            binding.name = key;
            binding.slots.push_back(literalSlot(value, what + " attribute '" + key + "'"));
            step.operands.push_back(std::move(binding));
        }
        // List values flow only into the list operations, identity and control flow.
        if (op.type.rfind("list_", 0) != 0 && op.type != "identity") {
            for (const OperandBinding& b : step.operands) {
                for (int s : b.slots) {
                    if (plan_.slots[static_cast<std::size_t>(s)].type.kind == TypeSpec::Kind::list)
                        invalid(op.location, what + " operand '" + b.name + "' is a list");
                }
            }
        }
        if (allConstant && mayFold(op.type)) {
            fold(step, op);
            return;
        }
        // The output slots are added only after the operands were looked up, so an operation that
        // reads its own output fails as an unknown variable.
        for (const NamedType& out : op.outputs) step.outputs.push_back(addSlot(out.name, out.type, -1, op.location));
        for (std::size_t k = 0; k < op.outputs.size(); ++k) {
            // Only outputs with a fully known shape are recorded, together with their position k,
            // since a skipped output would otherwise shift the ones after it.
            if (auto shape = staticShape(op.outputs[k].type)) step.declaredShapes.emplace_back(static_cast<int>(k), *shape);
        }
        // target_ is the step list of the function or, while a nested block is being planned, of
        // that block.
        target_->push_back(std::move(step));
    }

    // Plans cond and while_loop as one step that holds two planned blocks. Slots inside the blocks
    // are numbered in the same plan-wide table as the rest, so running a block needs no frame of
    // its own.
    void addControlFlow(const Operation& op, const std::string& label, const std::string& what) {
        ProgramModel::Plan::Step step;
        step.kind = op.type == "cond" ? ProgramModel::Plan::Step::Kind::cond : ProgramModel::Plan::Step::Kind::whileLoop;
        step.type = op.type;
        step.label = label;
        const bool isCond = op.type == "cond";
        const std::string operandName = isCond ? "pred" : "loop_vars";
        for (const auto& [key, operand] : op.arguments) {
            // Only the predicate or the loop variables become operands; other arguments are
            // ignored, and the loop body and branches come from op.blocks.
            if (key != operandName) continue;
            OperandBinding binding;
            binding.name = key;
            bindOperand(binding, operand, what + " operand '" + key + "'");
            step.operands.push_back(std::move(binding));
        }
        if (step.operands.empty()) invalid(op.location, what + " has no '" + operandName + "'");
        // The number of values carried from one iteration to the next: loop_vars=(i, total) gives
        // 2. For cond it is the number of predicate slots and is not used to count results.
        const std::size_t carried = step.operands[0].slots.size();
        if (op.blocks.size() != 2) invalid(op.location, what + " needs two blocks");
        for (const Block& block : op.blocks) {
            if (!isCond && block.parameters.size() != carried) invalid(op.location, what + ": block parameters do not match loop_vars");
            // Names defined inside a block must not be visible after it, nor in the sibling block.
            // The slots stay in the plan; only the name table is put back.
            const auto savedNames = names_;
            std::vector<ProgramModel::Plan::Step>* savedTarget = target_;
            ProgramModel::Plan::Block planned;
            for (const NamedType& p : block.parameters) {
                // Dropping the outer entry first lets a block parameter reuse an outer name, which
                // addSlot would otherwise reject as defined twice.
                names_.erase(p.name);
                planned.parameters.push_back(addSlot(p.name, p.type, -1, op.location));
            }
            // Inner operations append to the local list. The pointer must be set back before
            // planned is moved away and goes out of scope.
            target_ = &planned.steps;
            for (const Operation& inner : block.operations) addOperation(inner);
            // The lookup happens while the block's names are still in the table, because a block
            // may return values it defined itself as well as outer ones.
            for (const std::string& name : block.outputs) planned.outputs.push_back(lookup(name, op.location));
            target_ = savedTarget;
            names_ = savedNames;
            step.blocks.push_back(std::move(planned));
        }
        const std::size_t results = isCond ? op.outputs.size() : carried;
        // Both branches of a cond must yield as many values as the operation has outputs. A loop's
        // first block yields just the condition and its second the next loop values: with two loop
        // variables the expected counts are 1, 2 and 2 outputs. The run-time copies pair slots by
        // position and depend on this.
        if (step.blocks[0].outputs.size() != (isCond ? results : 1) || step.blocks[1].outputs.size() != results ||
            op.outputs.size() != results) {
            invalid(op.location, what + ": block results do not match the outputs");
        }
        for (const NamedType& out : op.outputs) step.outputs.push_back(addSlot(out.name, out.type, -1, op.location));
        target_->push_back(std::move(step));
    }

    // A weight decompression (constexpr_*) whose operands are all constant becomes a deferred
    // constant: decoded from the weight file when planning first reads it, not now.
    struct Source {
        // The operand's key as the program writes it. One of the two members below is set: either
        // constant is an index, or it stays -1 and literal points into the parsed program, which
        // must therefore outlive the decoding.
        std::string name;
        int constant = -1;                // a named constant
        const Literal* literal = nullptr;  // or a value written in place
    };

    // int8 weights with their scales, decoded straight from the weight file's bytes.
    std::optional<Tensor> dequantizeDirectly(const Operation& op, const std::string& label, const std::vector<Source>& sources) {
        const auto rows = openDirectly(op, label, sources);
        // No result sends the caller to the general path, where the operation's kernel does the
        // work.
        if (!rows) return std::nullopt;
        // The rows are decoded in full before dropAllPages, so nothing reads them through this
        // object after that call.
        Tensor result = rows->decode();
        rows->dropAllPages();
        return result;
    }

    // The same weights, checked, to be dequantized a run of rows at a time.
    std::optional<QuantizedRows> openDirectly(const Operation& op, const std::string& label, const std::vector<Source>& sources) {
        // Picks the operands by name, since arguments and attributes can arrive in any order. An
        // absent axis is allowed; the others are required.
        const Source *data = nullptr, *zeroPoint = nullptr, *scale = nullptr, *axis = nullptr;
        for (const Source& s : sources) {
            if (s.name == "quantized_data") data = &s;
            else if (s.name == "zero_point") zeroPoint = &s;
            else if (s.name == "scale") scale = &s;
            else if (s.name == "axis") axis = &s;
        }
        // The direct route reads the quantized data where the literal refers to it, so data
        // supplied through a named constant takes the kernel route instead.
        if (data == nullptr || data->literal == nullptr || zeroPoint == nullptr || scale == nullptr) return std::nullopt;
        const std::string what = "'" + op.type + "' (\"" + label + "\")";
        // Owns the decoded literals for zero point, scale and axis, because the references taken
        // below must stay valid until open has returned.
        Tensor held[3];
        // A literal is decoded into the caller's holder and returned by reference; a named
        // constant is used in place from the plan.
        const auto value = [&](const Source& s, Tensor& into) -> const Tensor& {
            return s.literal ? (into = decodeLiteral(*s.literal, &blobs_, what)) : plan_.constantValue(s.constant);
        };
        const Tensor& z = value(*zeroPoint, held[0]);
        const Tensor& sc = value(*scale, held[1]);
        // Without an axis operand the scales apply along dimension 0.
        std::int64_t a = 0;
        if (axis != nullptr) {
            const Tensor& t = value(*axis, held[2]);
            if (t.count() != 1 || t.dtype() == DType::string) invalid(op.location, what + ": axis is not one integer");
            a = static_cast<std::int64_t>(t.valueAt(0));
        }
        try {
            auto result = QuantizedRows::open(*data->literal, blobs_, z, sc, a, what);
            if (result) {
                // The shape is compared before any weight is dequantized, and only when the
                // declaration fixes every dimension.
                if (auto shape = staticShape(op.outputs[0].type); shape && !(result->shape() == *shape)) {
                    invalid(op.location, what + " computed a constant of shape " + result->shape().toString() +
                                             " but the program declares " + shape->toString());
                }
            }
            return result;
        } catch (const MilError& e) {
            // Errors in the program's own data are raised again with the model, function and line;
            // other kinds pass through unchanged.
            if (e.kind() != MilError::Kind::invalidProgram) throw;
            invalid(op.location, e.what());
        }
    }

    // Returns false without having changed the plan when an operand is not constant or the form
    // does not match, so addOperation can carry on with the ordinary path. On true, the output
    // already has its slot.
    bool deferDecompression(const Operation& op, KernelFn kernel, const std::string& label) {
        if (op.type.rfind("constexpr_", 0) != 0 || op.outputs.size() != 1 || !op.blocks.empty()) return false;
        std::vector<Source> sources;
        for (const auto& [key, operand] : op.arguments) {
            if (operand.kind == Operand::Kind::variable) {
                const auto found = names_.find(operand.name);
                // An unknown name also returns false here; the ordinary path then looks it up
                // again and reports it with its location.
                if (found == names_.end() || plan_.slots[static_cast<std::size_t>(found->second)].constant < 0) return false;
                sources.push_back({key, plan_.slots[static_cast<std::size_t>(found->second)].constant, nullptr});
            } else if (operand.kind == Operand::Kind::literal) {
                sources.push_back({key, -1, operand.literal.get()});
            } else {
                // Tuple operands do not fit a Source, which stands for a single value.
                return false;
            }
        }
        for (const auto& [key, value] : op.attributes) {
            if (key == "name" || value.type.kind != TypeSpec::Kind::tensor) continue;
            // A named copy: clang before 16 cannot capture a structured binding.
            const std::string& attribute = key;
            if (std::none_of(sources.begin(), sources.end(), [&](const Source& s) { return s.name == attribute; })) {
                sources.push_back({key, -1, &value});
            }
        }
        // An empty tensor holds the place, so operations planned later already see a constant
        // slot. They can themselves be deferred or folded, which makes chains of decompressions
        // work.
        const int slot = addConstant(Tensor(), op.outputs[0].name, op.outputs[0].type, op.location);
        const int constant = plan_.slots[static_cast<std::size_t>(slot)].constant;
        if (op.type == "constexpr_affine_dequantize") {
            // A second way to reach the same weights, by rows instead of as one whole tensor.
            // Sources are copied into this closure, which has to happen before the next one moves
            // them away.
            plan_.rowSources[constant] = [this, &op, label, sources]() -> std::shared_ptr<const QuantizedRows> {
                auto rows = openDirectly(op, label, sources);
                // A null pointer says that these weights cannot be opened directly and must be
                // decoded whole.
                return rows ? std::make_shared<const QuantizedRows>(std::move(*rows)) : nullptr;
            };
        }
        // Captures the planner and the operation by address, so it may run only while both exist;
        // decodeDeferredConstants clears these functions before build returns.
        plan_.deferred[constant] = [this, &op, kernel, label, sources = std::move(sources)]() {
            if (op.type == "constexpr_affine_dequantize") {
                // The direct decoding comes first because it skips the intermediate tensors; the
                // kernel below covers whatever it declines.
                if (auto direct = dequantizeDirectly(op, label, sources)) return std::move(*direct);
            }
            // One tensor per operand plus a last one for the result, sized up front so that the
            // pointers put in view stay valid. With three sources the operands use positions 0 to
            // 2 and the output position 3.
            std::vector<Tensor> decoded(sources.size() + 1);
            std::vector<Tensor*> view;
            std::vector<OperandBinding> bindings;
            for (std::size_t k = 0; k < sources.size(); ++k) {
                const Source& source = sources[k];
                const std::string what = "'" + op.type + "' (\"" + label + "\") operand '" + source.name + "'";
                // A named source goes through constantValue, not straight to plan_.constants,
                // because it may itself be a deferred constant that has to be decoded first.
                view.push_back(source.literal ? &(decoded[k] = decodeLiteral(*source.literal, &blobs_, what))
                                              : &plan_.constantValue(source.constant));
                // These bindings number the local view from 0 and have nothing to do with the
                // plan's slot numbers.
                bindings.push_back(OperandBinding{source.name, {static_cast<int>(k)}, false});
            }
            view.push_back(&decoded.back());
            const std::vector<int> outputs{static_cast<int>(sources.size())};
            OpContext ctx(op.type, label, plan_.opset, bindings, view.data(), outputs, ThreadPool::shared());
            try {
                kernel(ctx);
            } catch (const MilError& e) {
                // Does not return: it always throws, so the result below is read only after the
                // kernel succeeded.
                refuseFolded(e, ctx);
            }
            Tensor result = std::move(decoded.back());
            if (auto shape = staticShape(op.outputs[0].type); shape && !(result.shape() == *shape)) {
                invalid(op.location, "'" + op.type + "' (\"" + label + "\") computed a constant of shape " +
                                         result.shape().toString() + " but the program declares " + shape->toString());
            }
            return result;
        };
        return true;
    }

    // Runs an operation on constant operands now; its outputs become constants.
    void fold(ProgramModel::Plan::Step& step, const Operation& op) {
        for (const OperandBinding& binding : step.operands) {
            // The kernel reads through the raw pointers in foldView_, which do not trigger any
            // decoding, so each deferred operand has to be given its value beforehand.
            for (int s : binding.slots) (void)plan_.constantValue(plan_.slots[static_cast<std::size_t>(s)].constant);
        }
        std::vector<Tensor> results(op.outputs.size());
        std::vector<int> outputSlots;
        // Result tensors are appended temporarily behind the real slots: with 40 slots planned,
        // two results sit at 40 and 41. They must be gone before a new slot is added, or foldView_
        // and plan_.slots would no longer line up.
        const std::size_t base = foldView_.size();
        // A reshape of a constant that nothing else reads takes over its buffer: the kernel
        // then only changes the shape (a full-size encoder folds dozens of these at load).
        Tensor* reshaped = nullptr;
        if (step.type == "reshape" && results.size() == 1) {
            for (const OperandBinding& binding : step.operands) {
                if (binding.name != "x" || binding.slots.size() != 1) continue;
                const auto& slot = plan_.slots[static_cast<std::size_t>(binding.slots[0])];
                const auto found = uses_.find(slot.name);
                // A named constant qualifies only when its read count is exactly 1, this reshape
                // being that read. Since the count can only err high, a mistake costs a copy and
                // never takes a buffer from another reader.
                if (slot.constant >= 0 && (slot.name.empty() || (found != uses_.end() && found->second == 1))) {
                    reshaped = &plan_.constants[static_cast<std::size_t>(slot.constant)];
                }
            }
        }
        for (std::size_t k = 0; k < results.size(); ++k) {
            // When the buffer is taken over, input and output point to the same tensor, so the
            // kernel sees its result already in place.
            foldView_.push_back(reshaped != nullptr ? reshaped : &results[k]);
            outputSlots.push_back(static_cast<int>(base + k));
        }
        OpContext ctx(step.type, step.label, plan_.opset, step.operands, foldView_.data(), outputSlots,
                      ThreadPool::shared());
        try {
            step.kernel(ctx);
        } catch (const MilError& e) {
            // The temporary entries point to results, a local vector, so they are removed before
            // the exception leaves.
            foldView_.resize(base);
            refuseFolded(e, ctx);
        }
        if (reshaped != nullptr) {
            // Moves the tensor out of the old constant and leaves that one empty; from here on the
            // results are handled the same way in both cases.
            results[0] = std::move(*reshaped);
            *reshaped = Tensor();
        }
        for (std::size_t k = 0; k < results.size(); ++k) {
            if (auto shape = staticShape(op.outputs[k].type); shape && results[k].dtype() != DType::list && !(results[k].shape() == *shape)) {
                foldView_.resize(base);
                invalid(op.location, "'" + op.type + "' (\"" + step.label + "\") computed output " + std::to_string(k) +
                                         " of shape " + results[k].shape().toString() + " but the program declares " +
                                         shape->toString());
            }
        }
        // Must come before the addConstant calls below, which append to foldView_ and expect the
        // next free index to equal the next slot number.
        foldView_.resize(base);
        // A literal operand belongs to this operation alone: once folded, its value (often a
        // large quantized weight held as 32-bit integers) is dead, so loading never holds a
        // model's weights twice.
        for (const OperandBinding& binding : step.operands) {
            for (int s : binding.slots) {
                const auto& slot = plan_.slots[static_cast<std::size_t>(s)];
                // Named constants are kept for now because a later operation may read them;
                // releaseUnreadConstants deals with those at the end.
                if (slot.name.empty() && slot.constant >= 0) plan_.constants[static_cast<std::size_t>(slot.constant)] = Tensor();
            }
        }
        for (std::size_t k = 0; k < results.size(); ++k) {
            // The outputs get ordinary constant slots, so an operation that reads only these is
            // foldable in turn and constants spread down the program.
            addConstant(std::move(results[k]), op.outputs[k].name, op.outputs[k].type, op.location);
        }
    }

    ProgramModel::Plan& plan_;
    BlobStore& blobs_;
    std::string modelName_;
    const Function& fn_;
    // Maps the names visible at the current point to slots. Entering and leaving a nested block
    // changes it, whereas slots are never removed.
    std::unordered_map<std::string, int> names_;
    // Filled once by countUses and only read afterwards, to decide whether a reshape may take over
    // its operand.
    std::unordered_map<std::string, int> uses_;
    std::vector<Tensor*> foldView_;  // slot → tensor while planning (constants only)
    // Where the next step is appended. It starts at the function's own steps and addControlFlow
    // redirects it for each block.
    std::vector<ProgramModel::Plan::Step>* target_ = &plan_.steps;
};

// Gathers the slots a step reads, including everything inside its blocks, so that a loop counts as
// one reader of all its body uses. Results are appended, may repeat and may include slots defined
// within the blocks.
void collectReads(const ProgramModel::Plan::Step& step, std::vector<int>& reads) {
    for (const OperandBinding& b : step.operands) reads.insert(reads.end(), b.slots.begin(), b.slots.end());
    for (const auto& block : step.blocks) {
        reads.insert(reads.end(), block.outputs.begin(), block.outputs.end());
        for (const auto& inner : block.steps) collectReads(inner, reads);
    }
}

// Gathers block parameters and the outputs of inner steps at any depth. The step's own outputs are
// left out; callers handle them separately.
void collectDefined(const ProgramModel::Plan::Step& step, std::vector<int>& defined) {
    for (const auto& block : step.blocks) {
        defined.insert(defined.end(), block.parameters.begin(), block.parameters.end());
        for (const auto& inner : block.steps) {
            defined.insert(defined.end(), inner.outputs.begin(), inner.outputs.end());
            collectDefined(inner, defined);
        }
    }
}

// The input slot a step may take over as its output, or -1: a reshape-like step relabels
// its input's buffer (a view), an element-wise activation overwrites it in place (its
// kernel reads each element before writing it). The input must be a computed value read for
// the last time here, and neither it nor the output may need a tensor of its own.
int takeOverSource(const ProgramModel::Plan& plan, const ProgramModel::Plan::Step& step, const std::vector<int>& lastUse,
               const std::vector<bool>& dedicated, int index) {
    static const char* const takeOver[] = {"reshape", "squeeze", "expand_dims", "flatten2d", "relu", "sigmoid", "silu"};
    // A prepared step runs its own code in place of the named kernel, so the promise that elements
    // are read before they are written is not assumed for it.
    if (step.kind != ProgramModel::Plan::Step::Kind::kernel || step.prepared || step.outputs.size() != 1 ||
        std::none_of(std::begin(takeOver), std::end(takeOver), [&](const char* v) { return step.type == v; })) {
        return -1;
    }
    int x = -1;
    for (const OperandBinding& b : step.operands) {
        if (b.name == "x" && b.slots.size() == 1) x = b.slots[0];
    }
    const int out = step.outputs[0];
    if (x < 0 || x == out) return -1;
    const auto& source = plan.slots[static_cast<std::size_t>(x)];
    // A constant is refused because all workspaces share it and overwriting it would spoil later
    // predictions. The last test demands that no later step reads x: if it is last read at step 7,
    // only step 7 may take its tensor.
    if (source.constant >= 0 || source.workspace < 0 || dedicated[static_cast<std::size_t>(x)] ||
        dedicated[static_cast<std::size_t>(out)] || lastUse[static_cast<std::size_t>(x)] != index) {
        return -1;
    }
    return x;
}

// Lets values whose lifetimes do not overlap share one workspace tensor, so a prediction
// holds only the live intermediates instead of all of them. Inputs, states, function
// outputs and everything inside or produced by control flow keep tensors of their own.
void assignWorkspaceTensors(ProgramModel::Plan& plan) {
    // Works in three passes: find each value's last reader, number the tensors that may not be
    // shared, then walk the steps and hand out the rest from a free list. It needs the final step
    // list, since a later change of steps would change the lifetimes.
    const std::size_t n = plan.slots.size();
    // Holds the index of the last top-level step that reads each slot; -1 marks a value that
    // nothing reads.
    std::vector<int> lastUse(n, -1);
    std::vector<bool> dedicated(n, false);
    for (int s : plan.inputSlots) dedicated[static_cast<std::size_t>(s)] = true;
    for (int s : plan.stateSlots) dedicated[static_cast<std::size_t>(s)] = true;
    for (int s : plan.outputSlots) dedicated[static_cast<std::size_t>(s)] = true;
    std::vector<int> reads, defined;
    for (std::size_t k = 0; k < plan.steps.size(); ++k) {
        const auto& step = plan.steps[k];
        reads.clear();
        collectReads(step, reads);
        // Steps are visited in order, so a later reader overwrites an earlier one and the last one
        // remains.
        for (int r : reads) lastUse[static_cast<std::size_t>(r)] = static_cast<int>(k);
        if (step.kind != ProgramModel::Plan::Step::Kind::kernel) {
            for (int o : step.outputs) dedicated[static_cast<std::size_t>(o)] = true;
            defined.clear();
            collectDefined(step, defined);
            for (int d : defined) dedicated[static_cast<std::size_t>(d)] = true;
            // Steps in a loop body run many times, so a value they read must survive the whole
            // loop and gets its own tensor. Constants stay unmarked because they take no workspace
            // tensor at all.
            for (int r : reads) dedicated[static_cast<std::size_t>(r)] = plan.slots[static_cast<std::size_t>(r)].constant < 0;
        }
    }
    // Elements a value's declared type fixes, or -1 when its shape is only known at run time.
    const auto declaredCount = [&](int s) -> std::int64_t {
        const auto shape = staticShape(plan.slots[static_cast<std::size_t>(s)].type);
        if (!shape) return -1;
        std::int64_t count = 1;
        for (std::int64_t d : *shape) {
            // Tests by division before multiplying, so the product cannot overflow; anything above
            // 2^40 elements is treated as unknown. A shape of 1, 512, 768 gives 393216, and a zero
            // dimension gives 0 without being divided by.
            if (d > 0 && count > (std::int64_t{1} << 40) / d) return -1;
            count *= d;
        }
        return count;
    };
    int next = 0;
    std::vector<int> freeTensors;
    std::vector<std::int64_t> largest;  // per workspace tensor: the most elements a value placed in it declares
    // Clears the provisional numbers from addSlot and numbers the dedicated slots first. From here
    // on, -1 marks a value that still has to be placed.
    for (std::size_t s = 0; s < n; ++s) {
        auto& slot = plan.slots[s];
        slot.workspace = -1;
        if (slot.constant < 0 && dedicated[s]) {
            slot.workspace = next++;
            // An unknown count of -1 is stored as 0, which borrowWorkspace takes as "do not
            // allocate ahead".
            largest.push_back(std::max<std::int64_t>(0, declaredCount(static_cast<int>(s))));
        }
    }
    // A value of known size takes the smallest free tensor it fits, else the largest (which
    // grows least), so that one large value does not leave several tensors large.
    const auto takeFree = [&](std::int64_t need) {
        // The free list must not be empty, or this subtraction would wrap. A value of unknown size
        // keeps this first pick, the tensor released last.
        std::size_t pick = freeTensors.size() - 1;
        if (need >= 0) {
            for (std::size_t i = 0; i < freeTensors.size(); ++i) {
                const std::int64_t size = largest[static_cast<std::size_t>(freeTensors[i])];
                const std::int64_t best = largest[static_cast<std::size_t>(freeTensors[pick])];
                const bool fits = size >= need, bestFits = best >= need;
                // With free tensors of 100, 400 and 1000 elements, a need of 300 picks 400, the
                // smallest that fits, and a need of 2000 picks 1000, which has the least left to
                // grow.
                if ((fits && (!bestFits || size < best)) || (!fits && !bestFits && size > best)) pick = i;
            }
        }
        const int tensor = freeTensors[pick];
        freeTensors.erase(freeTensors.begin() + static_cast<std::ptrdiff_t>(pick));
        return tensor;
    };
    for (std::size_t k = 0; k < plan.steps.size(); ++k) {
        const auto& step = plan.steps[k];
        // A reshape or activation whose input dies here takes over the input's tensor.
        const int viewed = takeOverSource(plan, step, lastUse, dedicated, static_cast<int>(k));
        // The output gets the input's tensor number, and the loop below then skips it as already
        // placed.
        if (viewed >= 0) plan.slots[static_cast<std::size_t>(step.outputs[0])].workspace = plan.slots[static_cast<std::size_t>(viewed)].workspace;
        for (int o : step.outputs) {
            auto& slot = plan.slots[static_cast<std::size_t>(o)];
            if (slot.workspace >= 0) continue;
            const std::int64_t need = declaredCount(o);
            if (freeTensors.empty()) {
                slot.workspace = next++;
                // The new entry keeps largest as long as the number of tensors; the lines below
                // raise it to the declared need.
                largest.push_back(0);
            } else {
                slot.workspace = takeFree(need);
            }
            auto& size = largest[static_cast<std::size_t>(slot.workspace)];
            // A need of -1 leaves the size as it was, so an unknown shape never shrinks a tensor's
            // allowance.
            size = std::max(size, need);
        }
        // Release after the outputs are placed, so no output shares a tensor with its inputs.
        reads.clear();
        collectReads(step, reads);
        // Outputs are included so that one which nothing ever reads, with a last use of -1, frees
        // its tensor as soon as its step is done.
        reads.insert(reads.end(), step.outputs.begin(), step.outputs.end());
        std::sort(reads.begin(), reads.end());
        // A slot read twice by one step must be released once. Listed twice, its tensor would be
        // handed to two values that are live at the same time.
        reads.erase(std::unique(reads.begin(), reads.end()), reads.end());
        for (int r : reads) {
            const auto& slot = plan.slots[static_cast<std::size_t>(r)];
            // The taken-over input is skipped because its tensor now belongs to the output, which
            // releases it after its own last reader.
            if (r == viewed || slot.constant >= 0 || dedicated[static_cast<std::size_t>(r)] || slot.workspace < 0) continue;
            if (lastUse[static_cast<std::size_t>(r)] <= static_cast<int>(k)) freeTensors.push_back(slot.workspace);
        }
    }
    // Values no step produces (those of operations folded into others) share one tensor,
    // never sized: nothing writes or reads them.
    int unproduced = -1;
    for (auto& slot : plan.slots) {
        if (slot.constant >= 0 || slot.workspace >= 0) continue;
        if (unproduced < 0) {
            unproduced = next++;
            largest.push_back(0);
        }
        slot.workspace = unproduced;
    }
    // Replaces the provisional count from planning. It equals the length of largest, as each new
    // number was matched by one entry there.
    plan.workspaceTensors = next;
    plan.workspaceSizes = std::move(largest);
}

// Decodes the deferred constants that steps or outputs still read; the rest are dropped.
void decodeDeferredConstants(ProgramModel::Plan& plan) {
    // Function outputs count as readers as well, since a program may return a decompressed
    // constant without any step touching it.
    std::vector<int> reads(plan.outputSlots.begin(), plan.outputSlots.end());
    for (const auto& step : plan.steps) collectReads(step, reads);
    for (int r : reads) {
        const int constant = plan.slots[static_cast<std::size_t>(r)].constant;
        if (constant >= 0) (void)plan.constantValue(constant);
    }
    // The stored functions refer to the planner and the parsed program, both of which end with the
    // load, so none may remain in the plan.
    plan.deferred.clear();
    plan.rowSources.clear();
}

// Frees constants that no planned step and no function output reads: those only folded
// operations consumed (quantized weights, lookup tables, their scales).
void releaseUnreadConstants(ProgramModel::Plan& plan) {
    std::vector<bool> read(plan.slots.size(), false);
    std::vector<int> reads(plan.outputSlots.begin(), plan.outputSlots.end());
    for (const auto& step : plan.steps) collectReads(step, reads);
    for (int r : reads) read[static_cast<std::size_t>(r)] = true;
    for (std::size_t s = 0; s < plan.slots.size(); ++s) {
        const int constant = plan.slots[s].constant;
        // Only the tensor is emptied; the entry stays, so that the constant indices held by other
        // slots remain correct.
        if (constant >= 0 && !read[s]) plan.constants[static_cast<std::size_t>(constant)] = Tensor();
    }
}

// Tries the requested name, then the metadata's default, then "main", then a sole function
// whatever its name. A request that fails is an error at once, while a default name that matches
// nothing falls through. The reference points into program, which must outlive it.
const Function& selectFunction(const Program& program, const std::string& requested, const BundleMetadata& metadata) {
    if (!requested.empty()) {
        if (const Function* fn = program.function(requested)) return *fn;
        // The bundle is whole; the caller asked for something it does not hold.
        std::string names;
        for (const Function& fn : program.functions) names += (names.empty() ? "" : ", ") + fn.name;
        throw MilError(MilError::Kind::unsupportedOperation,
                       "the program has no function '" + requested + "'; its functions: " + names);
    }
    if (!metadata.defaultFunctionName.empty()) {
        if (const Function* fn = program.function(metadata.defaultFunctionName)) return *fn;
    }
    if (const Function* fn = program.function("main")) return *fn;
    if (program.functions.size() == 1) return program.functions[0];
    throw MilError(MilError::Kind::invalidProgram, "the program has several functions and none is named 'main'");
}

}  // namespace

// ---- ProgramModel -------------------------------------------------------------------------

ProgramModel::~ProgramModel() = default;

std::shared_ptr<const ProgramModel> ProgramModel::load(const std::filesystem::path& bundle,
                                                       const std::string& functionName, ProgramOptions options) {
    const ProgramProfile::LoadScope timed(bundle.filename().string());
    // The error_code overloads do not throw, so a path that is missing or cannot be examined ends
    // in the error raised below.
    std::error_code ec;
    if (!std::filesystem::is_directory(bundle, ec)) {
        throw MilError(MilError::Kind::malformedBundle, "model bundle '" + bundle.string() + "' is not a folder");
    }
    // One optional holds the running timer: emplace destroys the old one, ending its phase, before
    // the next begins.
    std::optional<ProgramProfile::PhaseTimer> phase(std::in_place, ProgramProfile::LoadPhase::read);
    BundleMetadata metadata = readBundleMetadata(bundle / "metadata.json");
    // The type is checked before looking for model.mil, so an unsupported model is reported as
    // such and not as a damaged bundle.
    if (metadata.modelTypeName != "MLModelType_mlProgram") {
        throw MilError(MilError::Kind::unsupportedOperation,
                       "unsupported Core ML model type '" + metadata.modelTypeName + "' in '" + bundle.string() +
                           "': only ML Program (mlprogram, specificationVersion >= 6) models are supported; "
                           "re-convert with convert_to=\"mlprogram\"");
    }
    const std::filesystem::path programFile = bundle / "model.mil";
    if (!std::filesystem::exists(programFile, ec)) {
        if (std::filesystem::exists(bundle / "model.espresso.net", ec)) {
            throw MilError(MilError::Kind::unsupportedOperation,
                           "'" + bundle.string() + "' is a legacy neural network bundle; only ML Program models are supported");
        }
        throw MilError(MilError::Kind::malformedBundle, "'" + bundle.string() + "' has no model.mil");
    }
    const std::string text = readText(programFile);
    phase.emplace(ProgramProfile::LoadPhase::parse);
    const Program program = parseProgram(text, programFile.string());
    // Ends the parse phase here, since build starts timers of its own.
    phase.reset();
    auto model = std::shared_ptr<ProgramModel>(new ProgramModel());
    model->path_ = bundle;
    // The metadata must be in place before build, which uses it to choose the function and its
    // schema.
    model->metadata_ = std::move(metadata);
    model->build(program, functionName, options);
    return model;
}

// Loads from text already in memory. The path is not read for the program itself; it tells the
// blob store where to look and names the model in messages. The metadata's model type is not
// checked here.
std::shared_ptr<const ProgramModel> ProgramModel::fromText(const std::string& programText,
                                                           const std::filesystem::path& modelPath,
                                                           BundleMetadata metadata, const std::string& functionName,
                                                           ProgramOptions options) {
    const Program program = parseProgram(programText);
    auto model = std::shared_ptr<ProgramModel>(new ProgramModel());
    model->path_ = modelPath;
    model->metadata_ = std::move(metadata);
    model->build(program, functionName, options);
    return model;
}

void ProgramModel::build(const Program& program, const std::string& functionName, const ProgramOptions& options) {
    const Function& fn = selectFunction(program, functionName, metadata_);
    for (const Function& f : program.functions) functionNames_.push_back(f.name);
    functionName_ = fn.name;
    opset_ = fn.opset;
    schema_ = metadata_.schemaFor(fn.name);
    plan_ = std::make_unique<Plan>();
    // The blob store is local too, so each weight needed later must have been decoded into the
    // plan by the time build returns.
    BlobStore blobs(path_);
    // The planner stays until the deferred constants it made are decoded.
    Planner planner(*plan_, blobs, path_.filename().string(), fn);
    std::optional<ProgramProfile::PhaseTimer> phase(std::in_place, ProgramProfile::LoadPhase::plan);
    planner.build();
    // Product planning and fusion come before decoding because only constants that the remaining
    // steps read are decoded; what they made unnecessary never takes up memory.
    const ProductPlanSummary products = planProducts(*plan_, options);
    phase.emplace(ProgramProfile::LoadPhase::finish);
    fuseElementwise(*plan_);
    plannedProducts_ = products.products;
    reducedPrecisionProducts_ = products.reducedPrecision;
    productKinds_ = "on " + products.processor.name();
    for (const auto& [kind, count] : products.kinds) productKinds_ += "; " + std::to_string(count) + " × " + kind;
    decodeDeferredConstants(*plan_);
    // Runs after fusion, because lifetimes follow from the final steps, and before any workspace
    // is built from the tensor count and sizes it writes.
    assignWorkspaceTensors(*plan_);
    releaseUnreadConstants(*plan_);
    // Planning decoded every weight through temporary buffers the allocator keeps for reuse;
    // hand what it holds free back to the system.
    ConstantProduct::releaseLayoutScratch();
    ::malloc_trim(0);
    for (int s : plan_->stateSlots) states_.push_back({plan_->slots[static_cast<std::size_t>(s)].name, plan_->slots[static_cast<std::size_t>(s)].type});
    for (int s : plan_->inputSlots) inputs_.push_back({plan_->slots[static_cast<std::size_t>(s)].name, plan_->slots[static_cast<std::size_t>(s)].type});
    for (std::size_t k = 0; k < plan_->outputSlots.size(); ++k) {
        // Output slots were added in the order of the body's output names, so index k stands for
        // the same value in both.
        outputs_.push_back({fn.body.outputs[k], plan_->slots[static_cast<std::size_t>(plan_->outputSlots[k])].type});
    }
}

std::string ProgramModel::precisionDescription() const {
    if (reducedPrecisionProducts_ == 0) return "float32 " + productKinds_;
    return "bfloat16 products (float32 accumulation) for " + std::to_string(reducedPrecisionProducts_) + " of " +
           std::to_string(plannedProducts_) + " matrix products, float32 elsewhere, " + productKinds_;
}

// Takes an idle workspace or builds one, so the pool grows to the largest number of predictions
// alive at once. A reused workspace still holds old values, which inputs, states and steps
// overwrite.
std::unique_ptr<Prediction::Workspace> ProgramModel::borrowWorkspace() const {
    {
        // The lock covers only the list of idle workspaces; building a new one happens outside it
        // and does not hold up other threads.
        std::lock_guard lock(poolMutex_);
        if (!idle_.empty()) {
            auto workspace = std::move(idle_.back());
            idle_.pop_back();
            return workspace;
        }
    }
    auto workspace = std::make_unique<Prediction::Workspace>();
    workspace->tensors.resize(static_cast<std::size_t>(plan_->workspaceTensors));
    // Lay out buffers for every value whose declared shape is fixed, so even the first
    // prediction rarely grows one; huge declared shapes grow lazily instead.
    for (std::size_t k = 0; k < plan_->workspaceSizes.size(); ++k) {
        const std::int64_t size = plan_->workspaceSizes[k];
        // Sizes of 0, meaning unknown, are skipped, and so is anything above 2^26 elements, which
        // as float32 is 256 MiB. The flat shape only reserves room; the value's real shape is set
        // when it is computed.
        if (size > 0 && size <= (std::int64_t{1} << 26)) workspace->tensors[k].reset(DType::float32, Dims{size});
    }
    workspace->slots.reserve(plan_->slots.size());
    for (const Plan::Slot& slot : plan_->slots) {
        // Constants are not copied per workspace, so concurrent predictions point to the same
        // tensors. The cast only gives all slots one pointer type: a kernel must write to its
        // outputs alone.
        workspace->slots.push_back(slot.constant >= 0
                                       ? const_cast<Tensor*>(&plan_->constants[static_cast<std::size_t>(slot.constant)])
                                       : &workspace->tensors[static_cast<std::size_t>(slot.workspace)]);
    }
    return workspace;
}

void ProgramModel::returnWorkspace(std::unique_ptr<Prediction::Workspace> workspace) const {
    std::lock_guard lock(poolMutex_);
    idle_.push_back(std::move(workspace));
}

namespace {

// Bounds a loop whose condition never turns false, so such a program ends in an error instead of
// hanging.
constexpr std::int64_t maxLoopIterations = 10'000'000;

// Declared ahead because runControlFlow and runSteps call each other for nested blocks.
void runSteps(const std::vector<ProgramModel::Plan::Step>& steps, int opset, std::vector<Tensor*>& slots,
              const std::filesystem::path& model);

// Assigns pairwise by position; to needs at least as many entries as from, which addControlFlow
// checked at load. A slot paired with the same tensor is left alone.
void copySlots(std::vector<Tensor*>& slots, const std::vector<int>& from, const std::vector<int>& to) {
    for (std::size_t k = 0; k < from.size(); ++k) {
        Tensor* source = slots[static_cast<std::size_t>(from[k])];
        Tensor* destination = slots[static_cast<std::size_t>(to[k])];
        if (source != destination) *destination = *source;
    }
}

// Accepts a tensor of any shape with exactly one element; any value other than zero is true. Loop
// conditions are tested here as well.
bool truth(const Tensor& t, const std::string& label) {
    if (t.count() != 1 || t.dtype() == DType::string) {
        throw MilError(MilError::Kind::executionFailed, "operation 'cond' (\"" + label + "\"): predicate is not one boolean");
    }
    return t.valueAt(0) != 0;
}

void runControlFlow(const ProgramModel::Plan::Step& step, int opset, std::vector<Tensor*>& slots,
                    const std::filesystem::path& model) {
    const std::vector<int>& operands = step.operands[0].slots;
    if (step.kind == ProgramModel::Plan::Step::Kind::cond) {
        // Block 0 runs for true and block 1 for false; the other one is not run at all.
        const auto& block = step.blocks[truth(*slots[static_cast<std::size_t>(operands[0])], step.label) ? 0 : 1];
        runSteps(block.steps, opset, slots, model);
        copySlots(slots, block.outputs, step.outputs);
        return;
    }
    const auto& condition = step.blocks[0];
    const auto& body = step.blocks[1];
    // Done before the first test, so a loop whose condition is false at once returns its starting
    // values.
    copySlots(slots, operands, step.outputs);  // the outputs carry the current loop values
    for (std::int64_t iteration = 0;; ++iteration) {
        // Checked ahead of the condition: the body can run 10,000,000 times, and reaching this
        // point once more throws without testing the condition again.
        if (iteration >= maxLoopIterations) {
            throw MilError(MilError::Kind::executionFailed, "operation 'while_loop' (\"" + step.label + "\") ran past " +
                                                                std::to_string(maxLoopIterations) + " iterations");
        }
        copySlots(slots, step.outputs, condition.parameters);
        runSteps(condition.steps, opset, slots, model);
        if (!truth(*slots[static_cast<std::size_t>(condition.outputs[0])], step.label)) return;
        // The body works on its own parameters and the outputs change only after it has finished.
        // A body that returns its two parameters swapped therefore turns (1, 2) into (2, 1), not
        // (2, 2).
        copySlots(slots, step.outputs, body.parameters);
        runSteps(body.steps, opset, slots, model);
        copySlots(slots, body.outputs, step.outputs);
    }
}

// Runs a kernel step; a shape its output was refused (one too large for any tensor) names
// the operation, as the kernel's own failures do.
void runKernel(const ProgramModel::Plan::Step& step, OpContext& ctx) {
    try {
        // A prepared step carries its own implementation, which replaces the kernel found in the
        // registry.
        if (step.prepared) step.prepared->run(ctx);
        else step.kernel(ctx);
    } catch (const MilError& e) {
        if (e.kind() != MilError::Kind::shapeMismatch) throw;
        throw MilError(MilError::Kind::shapeMismatch, ctx.operationName() + ": " + e.what());
    }
}

// Runs a list of steps in order on one set of slots. The profile level is read once per call, so a
// change takes effect at the next block or prediction.
void runSteps(const std::vector<ProgramModel::Plan::Step>& steps, int opset, std::vector<Tensor*>& slots,
              const std::filesystem::path& model) {
    ThreadPool& pool = ThreadPool::shared();
    const ProgramProfile::Level level = ProgramProfile::level();
    const bool profiled = level == ProgramProfile::Level::operations || level == ProgramProfile::Level::steps;
    for (const ProgramModel::Plan::Step& step : steps) {
        if (step.kind != ProgramModel::Plan::Step::Kind::kernel) {
            // Control flow gets no timing entry of its own; its inner steps are timed by the
            // nested call, so their time is not counted twice.
            runControlFlow(step, opset, slots, model);
            continue;
        }
        OpContext ctx(step.type, step.label, opset, step.operands, slots.data(), step.outputs, pool);
        if (!profiled) {
            runKernel(step, ctx);
            // The lean path for normal use, which takes no clock readings and skips the call when
            // the step has no fixed shapes to check.
            if (!step.declaredShapes.empty()) {
                checkDeclaredShapes(step.type, step.label, step.declaredShapes, step.outputs, slots.data(), MilError::Kind::executionFailed);
            }
            continue;
        }
        const auto start = std::chrono::steady_clock::now();
        runKernel(step, ctx);
        checkDeclaredShapes(step.type, step.label, step.declaredShapes, step.outputs, slots.data(), MilError::Kind::executionFailed);
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
        if (level == ProgramProfile::Level::steps) {
            std::string name = step.type + " \"" + step.label + "\"";
            // The first output's shape is added after the run, because it may be known only then;
            // it tells apart runs of one step at different sizes.
            if (!step.outputs.empty()) name += " " + slots[static_cast<std::size_t>(step.outputs[0])]->shape().toString();
            ProgramProfile::add(model.filename().string(), name, spent.count());
        } else {
            ProgramProfile::add(model.filename().string(), step.type, spent.count());
        }
    }
}

}  // namespace

// Runs the planned steps on a workspace whose inputs and states have been filled in. The clock is
// read only when profiling is on, and the time then covers the whole step list.
void ProgramModel::run(Prediction::Workspace& workspace) const {
    if (ProgramProfile::level() == ProgramProfile::Level::off) {
        runSteps(plan_->steps, plan_->opset, workspace.slots, path_);
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    runSteps(plan_->steps, plan_->opset, workspace.slots, path_);
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    ProgramProfile::add(path_.filename().string(), "", spent.count());
}

// Checks and copies in each input and state, runs the plan, then writes the states back. The
// returned Prediction holds the outputs in its workspace, and its shared pointer keeps the model
// alive as long as it needs it.
Prediction ProgramModel::predict(std::span<const NamedArray> inputs, std::span<const NamedArray> states) const {
    auto workspace = borrowWorkspace();
    // The Prediction takes the workspace before any check can throw, so its destructor returns the
    // workspace to the pool on failure too.
    Prediction prediction(shared_from_this(), std::move(workspace));
    Prediction::Workspace& ws = *prediction.workspace_;
    for (std::size_t k = 0; k < plan_->inputSlots.size(); ++k) {
        const Plan::Slot& slot = plan_->slots[static_cast<std::size_t>(plan_->inputSlots[k])];
        const NamedArray* given = nullptr;
        for (const NamedArray& candidate : inputs) {
            // The scan does not stop at the first match, so when a name is given twice the last
            // array is used. Arrays whose name matches no input are ignored.
            if (candidate.name == slot.name) given = &candidate;
        }
        if (given == nullptr) throw MilError(MilError::Kind::missingInput, "input '" + slot.name + "' is missing");
        const ArrayRef& array = given->array;
        const DType compute = computeTypeOf(slot.type.elementType);
        const bool callerFloat = isFloatType(array.type);
        // A floating-point array is refused where the function computes in something other than
        // float32, whereas integer arrays are accepted for float inputs. String inputs are refused
        // altogether.
        if ((compute != DType::float32 && callerFloat) || compute == DType::string ||
            (array.type != ElementType::fp16 && array.type != ElementType::fp32 && array.type != ElementType::fp64 &&
             array.type != ElementType::int32 && array.type != ElementType::int8 && array.type != ElementType::int16 &&
             array.type != ElementType::uint8 && array.type != ElementType::boolean && array.type != ElementType::int64 &&
             array.type != ElementType::uint16 && array.type != ElementType::uint32)) {
            throw MilError(MilError::Kind::inputTypeMismatch,
                           "input '" + slot.name + "' is declared " + slot.type.toString() + " but an array of " +
                               std::string(elementTypeName(array.type)) + " was given");
        }
        // The rank is compared first, which keeps the index d below within the array's shape.
        bool shapeOk = slot.type.variadicRank || static_cast<std::size_t>(array.shape.size()) == slot.type.dims.size();
        for (std::size_t d = 0; shapeOk && !slot.type.variadicRank && d < slot.type.dims.size(); ++d) {
            // A negative declared dimension accepts any size: declared 1, -1 takes an array of 1,
            // 77 but not one of 2, 77.
            shapeOk = slot.type.dims[d] < 0 || slot.type.dims[d] == array.shape[static_cast<int>(d)];
        }
        std::string why;
        for (const FeatureSchema& feature : schema_.inputs) {
            // The schema can be narrower than the program's type, so a shape that passed above may
            // still fail here; accepts then supplies the reason used in the message.
            if (feature.name == slot.name && !feature.accepts(array.shape.begin(), array.shape.end(), &why)) shapeOk = false;
        }
        if (!shapeOk) {
            if (why.empty()) {
                why = "input '" + slot.name + "' has shape " + array.shape.toString() + " but the function declares " +
                      slot.type.toString();
            }
            throw MilError(MilError::Kind::shapeMismatch, why);
        }
        // Null data is accepted for an array without elements, where there is nothing to read.
        if (array.data == nullptr && array.shape.product() > 0) {
            throw MilError(MilError::Kind::inputTypeMismatch, "input '" + slot.name + "' has no data");
        }
        copyIn(array, *ws.slots[static_cast<std::size_t>(plan_->inputSlots[k])], compute);
    }
    for (int slotIndex : plan_->stateSlots) {
        const Plan::Slot& slot = plan_->slots[static_cast<std::size_t>(slotIndex)];
        const NamedArray* given = nullptr;
        for (const NamedArray& candidate : states) {
            if (candidate.name == slot.name) given = &candidate;
        }
        if (given == nullptr) throw MilError(MilError::Kind::missingInput, "state '" + slot.name + "' is missing");
        bool fits = given->array.shape.size() == static_cast<int>(slot.type.dims.size());
        // Unlike inputs, a state must match each declared dimension exactly, with no allowance for
        // unknown ones.
        for (std::size_t d = 0; fits && d < slot.type.dims.size(); ++d) fits = given->array.shape[static_cast<int>(d)] == slot.type.dims[d];
        if (!fits) {
            throw MilError(MilError::Kind::shapeMismatch, "state '" + slot.name + "' has shape " + given->array.shape.toString() +
                                                              " but the function declares " + slot.type.toString());
        }
        copyIn(given->array, *ws.slots[static_cast<std::size_t>(slotIndex)], computeTypeOf(slot.type.elementType));
    }
    run(ws);
    // States are written back only after the run has finished, so when a step throws the caller's
    // arrays are not updated.
    for (int slotIndex : plan_->stateSlots) {
        const Plan::Slot& slot = plan_->slots[static_cast<std::size_t>(slotIndex)];
        for (const NamedArray& candidate : states) {
            if (candidate.name == slot.name) copyOut(*ws.slots[static_cast<std::size_t>(slotIndex)], candidate.array);
        }
    }
    return prediction;
}

// A shorthand for whole tensors. It passes no states, so a function with state parameters fails
// with a missing state.
std::map<std::string, Tensor> ProgramModel::predict(const std::map<std::string, Tensor>& inputs) const {
    std::vector<NamedArray> arrays;
    for (const auto& [name, tensor] : inputs) {
        ArrayRef ref;
        ref.shape = tensor.shape();
        switch (tensor.dtype()) {
            case DType::float32: ref.type = ElementType::fp32; break;
            case DType::int32: ref.type = ElementType::int32; break;
            // Booleans are handed over as int32 elements, not as the boolean element type.
            case DType::boolean: ref.type = ElementType::int32; break;
            // Passed on only to be refused by the type check in the other overload, which reports
            // the input by name.
            case DType::string: ref.type = ElementType::string; break;
            case DType::list: throw MilError(MilError::Kind::inputTypeMismatch, "input '" + name + "' is a list");
        }
        // The cast is needed because ArrayRef also serves states, which are written; inputs are
        // only copied from. The reference borrows the tensor's memory, so the inputs map must
        // outlive the call below.
        ref.data = const_cast<float*>(tensor.f());
        arrays.push_back({name, ref});
    }
    const Prediction prediction = predict(arrays);
    std::map<std::string, Tensor> result;
    // The results are taken while the prediction still owns its workspace, since another call may
    // overwrite those tensors once it is gone.
    for (int k = 0; k < prediction.outputCount(); ++k) result[prediction.outputName(k)] = prediction.output(k);
    return result;
}

// ---- Prediction ---------------------------------------------------------------------------

Prediction::Prediction(std::shared_ptr<const ProgramModel> model, std::unique_ptr<Workspace> workspace)
    : model_(std::move(model)), workspace_(std::move(workspace)) {}

// Moving empties both pointers of the source, so its destructor returns nothing and the workspace
// goes back to the pool once.
Prediction::Prediction(Prediction&& other) noexcept = default;

Prediction::~Prediction() {
    // The model pointer is still held during this call, so the pool exists even when this
    // Prediction is the model's last owner. References obtained from output() must not be used
    // afterwards.
    if (model_ && workspace_) model_->returnWorkspace(std::move(workspace_));
}

// Valid indices for the accessors below run from 0 to this count minus 1; they do not check the
// index themselves.
int Prediction::outputCount() const { return static_cast<int>(model_->outputs_.size()); }
const std::string& Prediction::outputName(int index) const { return model_->outputs_[static_cast<std::size_t>(index)].name; }
const TypeSpec& Prediction::outputType(int index) const { return model_->outputs_[static_cast<std::size_t>(index)].type; }

const Tensor& Prediction::output(int index) const {
    // Refers straight into the workspace, or into the plan when the output is a constant, so no
    // data is copied here.
    return *workspace_->slots[static_cast<std::size_t>(model_->plan_->outputSlots[static_cast<std::size_t>(index)])];
}

// Searches in output order and returns the first match.
const Tensor& Prediction::output(const std::string& name) const {
    for (int k = 0; k < outputCount(); ++k) {
        if (outputName(k) == name) return output(k);
    }
    throw MilError(MilError::Kind::missingInput, "the model has no output '" + name + "'");
}

}  // namespace coreml
