// Per-input numbering of one kind of bridge handle, and the wrappers that apply it.
//
// The bridges' registries issue handles in one sequence for the life of the process, and only
// positive ones. The harness wraps every native a channel calls (the link's --wrap) and shifts the
// handles passed and answered by what earlier inputs used up, so that each input's first handle
// of a kind is 1 on the wire. 0 stays none; a negative number stays as it is, which no registry
// ever issues; and any other number finds what it would find in a new process: one of this
// input's handles, or one not (yet) issued. An earlier input's handles, even those that the bridge
// never lets go of, cannot be named.
#pragma once

#include <type_traits>
#include <utility>
#include <vector>

template <class H> class InputNumbering {
public:
    // A new input: its handles count from 1.
    void begin() { base_ = last_; }

    H to_bridge(H wire) const { return wire <= 0 ? wire : static_cast<H>(U(wire) + U(base_)); }

    // An issued handle (0: none) as the wire shows it; remembered as opened by this input.
    H to_wire(H issued)
    {
        if (issued == 0)
            return 0;
        last_ = issued;
        opened_.push_back(issued);
        return static_cast<H>(U(issued) - U(base_));
    }

    // The bridge's handles this input was given, oldest first; forgotten here.
    std::vector<H> take_opened() { return std::exchange(opened_, {}); }

private:
    using U = std::make_unsigned_t<H>;
    H last_ = 0; // the newest handle the bridge has issued
    H base_ = 0; // what the wire's 1 follows in this input
    std::vector<H> opened_;
};

#define FUZZ_EXPAND(...) __VA_ARGS__
#define FUZZ_REAL(prefix, name) FUZZ_PASTE(__real_, prefix, name)
#define FUZZ_WRAP(prefix, name) FUZZ_PASTE(__wrap_, prefix, name)
#define FUZZ_PASTE(a, b, c) FUZZ_PASTE_(a, b, c)
#define FUZZ_PASTE_(a, b, c) a##b##c

// The wrapper of native prefix##name: the real native's declaration, and a wrapper that passes
// its arguments through. params and args are parenthesised lists: (JNIEnv* e, jobject o), (e, o).
#define FUZZ_NATIVE(prefix, R, name, params, args)                                                 \
    R FUZZ_REAL(prefix, name) params;                                                              \
    R FUZZ_WRAP(prefix, name) params { return FUZZ_REAL(prefix, name) args; }

// The wrapper of a native whose first argument after the environment and the object is a handle of
// type H numbered by `numbering`; the further arguments (params as (, jint a), args as (, a), or
// both ()) pass unchanged.
#define FUZZ_HANDLE_NATIVE(prefix, numbering, R, name, H, params, args)                            \
    FUZZ_NATIVE(prefix, R, name, (JNIEnv * e, jobject o, H h FUZZ_EXPAND params),                  \
                (e, o, (numbering).to_bridge(h) FUZZ_EXPAND args))
