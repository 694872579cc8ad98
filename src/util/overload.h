// Overload{lambdas...}: one visitor for std::visit out of a lambda per alternative.
#pragma once

namespace vantrel {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace vantrel
