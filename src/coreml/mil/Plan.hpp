#pragma once
// The plan of a program function: value slots, constants and the steps that run per call.
// Built by ProgramModel's planner, refined by the product planner, then immutable.

#include <deque>
#include <functional>
#include <unordered_map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "coreml/mil/Program.hpp"
#include "coreml/mil/ProgramModel.hpp"
#include "coreml/mil/ProgramProfile.hpp"
#include "coreml/mil/Tensor.hpp"
#include "coreml/mil/ops/OpKernel.hpp"

namespace coreml {

class QuantizedRows;

struct ProgramModel::Plan {
    struct Slot {
        std::string name;
        TypeSpec type;
        int constant = -1;  // index into constants, or -1 for a value computed per call
        int workspace = -1;  // index into a workspace's tensors
    };
    struct Step;
    // A nested block of cond / while_loop: its parameters, steps and returned slots.
    struct Block {
        std::vector<int> parameters;
        std::vector<Step> steps;
        std::vector<int> outputs;
    };
    struct Step {
        enum class Kind { kernel, cond, whileLoop };
        Kind kind = Kind::kernel;
        KernelFn kernel = nullptr;
        std::string type;
        std::string label;
        std::vector<OperandBinding> operands;
        std::vector<int> outputs;
        std::vector<Block> blocks;
        // Outputs whose declared shape is static: (output index, declared shape).
        std::vector<std::pair<int, Dims>> declaredShapes;
        // Set when planning gave the operation state of its own (a product with laid-out
        // weights and folded followers); it then runs instead of `kernel`.
        std::shared_ptr<const PreparedKernel> prepared;
    };

    int opset = 18;
    std::vector<Slot> slots;
    std::deque<Tensor> constants;  // stable addresses
    // Constants decoded only when first read while planning (decompressed weights): each is
    // decoded, laid out for its product and dropped in turn, so a model's weights never
    // exist in every form at once. Emptied before planning ends.
    std::unordered_map<int, std::function<Tensor()>> deferred;
    // For deferred 8-bit weights: the same weights opened to be dequantized a few rows at a
    // time (null when they cannot be), so that a product lays them out block by block instead.
    std::unordered_map<int, std::function<std::shared_ptr<const QuantizedRows>()>> rowSources;

    // The value of constant `index`, decoding it now when it was deferred.
    Tensor& constantValue(int index) {
        if (auto found = deferred.find(index); found != deferred.end()) {
            auto decode = std::move(found->second);
            deferred.erase(found);
            rowSources.erase(index);
            const ProgramProfile::PhaseTimer timer(ProgramProfile::LoadPhase::decodeWeights);
            constants[static_cast<std::size_t>(index)] = decode();
        }
        return constants[static_cast<std::size_t>(index)];
    }
    std::vector<Step> steps;
    std::vector<int> inputSlots;
    std::vector<int> stateSlots;
    std::vector<int> outputSlots;
    int workspaceTensors = 0;
    // Per workspace tensor, the most elements a value placed in it declares (0: not known
    // before it runs): a prediction's workspace is laid out with these.
    std::vector<std::int64_t> workspaceSizes;
};

}  // namespace coreml
