// tesvar.input.keywords: the input keyword registry, value coercion and the
// calculation record that merges user values over every default.
#include "module.hpp"
#include "tesvar_bind.hpp"

#include "tesvar/core/input/keyword_registry.hpp"

#include <string>
#include <variant>

namespace py = pybind11;
namespace tb = tesvar::bind;
namespace ti = tesvar::core::input;

namespace {

// Picks the overload that matches the type held by the variant, so a bool default becomes True or
// False and not the int 1 or 0.
py::object default_object(const ti::KeywordDefault& value) {
    struct Visitor {
        py::object operator()(std::string_view s) const { return py::str(s.data(), s.size()); }
        py::object operator()(long long v) const { return py::int_(v); }
        py::object operator()(double v) const { return py::float_(v); }
        py::object operator()(bool v) const { return py::bool_(v); }
        // One list per keyword, made here once; every user of the default shares it.
        py::object operator()(ti::EmptyList) const { return py::list(); }
    };
    return std::visit(Visitor{}, value);
}

// The length is passed explicitly because a string_view need not end in a null character.
py::str text(std::string_view s) { return py::str(s.data(), s.size()); }

// The order of the annotations becomes the field order of the dataclass, and make_records passes
// name, dtype and default by position, so reordering them would mix up the records. Fields without
// a default must also come first: group and allowed have class attributes as defaults and
// therefore stand last.
py::object make_keyword_class(py::module_ m, py::module_ dataclasses) {
    py::dict annotations;
    annotations["name"] = "str";
    annotations["dtype"] = "str";
    annotations["default"] = "Any";
    annotations["help"] = "str";
    annotations["group"] = "str";
    annotations["allowed"] = "tuple[Any, ...] | None";
    py::object cls = tb::ClassBuilder(m, "Keyword", py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)))
                         .doc("Declaration of a single input keyword.\n\n"
                              "name, value type (dtype), default, help text, documentation "
                              "group and, where the values are restricted, the allowed values "
                              "in display order.")
                         .attr("__annotations__", annotations)
                         .attr("group", py::str("general"))
                         .attr("allowed", py::none())
                         .build();
    // dataclass(frozen=True) returns a decorator, which is then applied to the class. Fields of a
    // record cannot be reassigned afterwards, though a list held as a default can still be changed
    // in place.
    cls = dataclasses.attr("dataclass")(py::arg("frozen") = true)(cls);
    m.attr("Keyword") = cls;
    return cls;
}

py::list make_records(const py::object& keyword_cls) {
    py::list all;
    for (const ti::KeywordDecl& decl : ti::keyword_declarations()) {
        py::dict kwargs;
        kwargs["group"] = text(decl.group);
        // The flag decides, not the length of the list. An unrestricted keyword leaves out the
        // argument and gets the class default None, which coerce_value takes to mean that any
        // value is accepted.
        if (decl.restricted) {
            py::tuple allowed(decl.allowed.size());
            for (std::size_t i = 0; i < decl.allowed.size(); ++i) allowed[i] = text(decl.allowed[i]);
            kwargs["allowed"] = allowed;
        }
        kwargs["help"] = text(decl.help);
        all.append(keyword_cls(text(decl.name), text(decl.dtype), default_object(decl.default_value),
                               **kwargs));
    }
    return all;
}

// `rem[key]` of a record; only a str or None names a method or backend.
py::object rem_text(const py::object& self, const char* key) {
    // A key absent from rem raises KeyError. from_blocks fills in every registered keyword, but a
    // Calculation built directly holds just what its caller passed.
    py::object value = self.attr("rem")[key];
    if (!value.is_none() && !PyUnicode_Check(value.ptr())) {
        tb::raise(PyExc_TypeError, std::string("Calculation.") + key + " must be str or None, not " +
                  tb::type_name(value));
    }
    return value;
}

void make_calculation_class(py::module_ m, py::module_ dataclasses, py::dict keywords) {
    py::dict annotations;
    annotations["molecule"] = "dict[str, Any]";
    annotations["rem"] = "dict[str, Any]";
    annotations["extra"] = "dict[str, dict[str, Any]]";

    // Merges in rising priority: registry defaults, then the $molecule block for charge and
    // multiplicity, then $rem. The result goes into a new dict, so the caller's rem is left
    // untouched.
    auto from_blocks = [keywords](const py::object& cls, const py::object& molecule,
                                  const py::object& rem, const py::object& extra) {
        py::dict mol = tb::exact_dict(molecule, "molecule");
        py::dict user = tb::exact_dict(rem, "rem");
        // Called for its type check alone; the result is not needed because extra is handed on as
        // it came.
        tb::exact_dict(extra, "extra");
        py::dict merged;
        // Starting from the defaults ensures that each registered keyword is present. List
        // defaults are the registry's own objects, so changing one in place would affect other
        // calculations too. User keys that the registry does not know are kept by the update.
        for (auto item : keywords) merged[item.first] = item.second.attr("default");
        if (PyDict_Update(merged.ptr(), user.ptr()) != 0) throw py::error_already_set();
        // $rem wins whenever it names the key, whatever the value.
        for (const char* key : {"charge", "multiplicity"}) {
            // The test asks user and not merged, because merged may already hold a default for the
            // key. With charge 1 in $molecule and none in $rem the result is 1; with charge 0 in
            // $rem it stays 0.
            if (!user.contains(key) && mol.contains(key)) merged[key] = mol[key];
        }
        return cls(py::arg("molecule") = molecule, py::arg("rem") = merged, py::arg("extra") = extra);
    };

    // A default_factory gives each instance its own extra dict; dataclasses refuse a plain dict as
    // a default because it would be shared. molecule and rem have no default and must be given.
    // method and backend carry no annotation, so they are properties read from rem and not fields.
    py::object cls =
        tb::ClassBuilder(m, "Calculation", py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)))
            .doc("A fully-specified, validated calculation.\n\n"
                 "`rem` holds every keyword with its default filled in, so a method can read "
                 "a key such as `n_generators` without testing for its presence.")
            .attr("__annotations__", annotations)
            .attr("extra", dataclasses.attr("field")(py::arg("default_factory") =
                                                         py::handle(reinterpret_cast<PyObject*>(&PyDict_Type))))
            .class_method("from_blocks", from_blocks, py::arg("cls"), py::arg("molecule"), py::arg("rem"),
                          py::arg("extra"), "Build a record from the $molecule, $rem and other input blocks.")
            .property("method", [](const py::object& self) { return rem_text(self, "method"); })
            .property("backend", [](const py::object& self) { return rem_text(self, "backend"); })
            .build();
    // Applied without frozen, so the attributes of a Calculation can be reassigned, unlike those
    // of a Keyword.
    m.attr("Calculation") = dataclasses.attr("dataclass")(cls);
}

}  // namespace

PYBIND11_MODULE(keywords, m) {
    tb::module_startup("tesvar.input.keywords");
    py::module_ dataclasses = py::module_::import("dataclasses");
    py::module_ typing = py::module_::import("typing");
    // The names the record annotations refer to, so typing.get_type_hints resolves them.
    m.attr("dataclass") = dataclasses.attr("dataclass");
    m.attr("field") = dataclasses.attr("field");
    m.attr("Any") = typing.attr("Any");
    m.attr("Callable") = typing.attr("Callable");

    // The order of the steps below matters: the class is needed to build the records, the records
    // to fill the name table, and that table with the converters to bind coerce_value and
    // from_blocks.
    py::object keyword_cls = make_keyword_class(m, dataclasses);
    py::dict converters = tesvar::modules::keywords::make_converters(m);
    // This is the same dict that coerce_value uses, so replacing an entry here changes how values
    // of that dtype are read.
    m.attr("_COERCE") = converters;
    py::list all = make_records(keyword_cls);
    m.attr("_ALL") = all;
    py::dict keywords;
    // Maps each name to the same record object that _ALL holds, in declaration order. If two
    // declarations shared a name, the later one would win here while _ALL kept both.
    for (auto record : all) keywords[record.attr("name")] = record;
    m.attr("KEYWORDS") = keywords;
    // For the manual: what this program does with a keyword where its help
    // text would promise more.
    py::dict notes;
    for (const ti::KeywordDecl& decl : ti::keyword_declarations()) {
        if (!decl.note.empty()) notes[text(decl.name)] = text(decl.note);
    }
    m.attr("_NOTES") = notes;
    // For the parser and the manual: the range of every integer option, the
    // undeclared ones after the keywords, and the bool keyword a range
    // depends on where it has one.
    py::dict ranges;
    py::dict range_if;
    for (const ti::KeywordDecl& decl : ti::keyword_declarations()) {
        // A keyword without a range is skipped altogether, so _RANGE_IF holds no name that is
        // missing from _INT_RANGES.
        if (!decl.range) continue;
        ranges[text(decl.name)] = py::make_tuple(decl.range->lo, decl.range->hi);
        if (!decl.range_if.empty()) range_if[text(decl.name)] = text(decl.range_if);
    }
    // For the manual: the undeclared options as (default, group, help).
    py::dict undeclared;
    for (const ti::UndeclaredIntOption& option : ti::undeclared_int_options()) {
        // Ranges of declared and undeclared options share one dict, so their names must differ or
        // the later range would replace the earlier one.
        ranges[text(option.name)] = py::make_tuple(option.range.lo, option.range.hi);
        undeclared[text(option.name)] =
            py::make_tuple(py::int_(option.default_value), text(option.group), text(option.help));
    }
    m.attr("_UNDECLARED") = undeclared;
    // For the parser and the manual: the least value of each threshold.
    py::dict float_minima;
    for (const ti::KeywordDecl& decl : ti::keyword_declarations()) {
        // float_min is optional, and a keyword without one gets no entry, so readers of this table
        // have to allow for a missing name.
        if (decl.float_min) float_minima[text(decl.name)] = py::float_(*decl.float_min);
    }
    m.attr("_FLOAT_MINIMA") = float_minima;
    m.attr("_INT_RANGES") = ranges;
    m.attr("_RANGE_IF") = range_if;
    // By now both dicts are complete. The two calls keep references to them, so the records seen
    // by coerce_value and from_blocks are those published as KEYWORDS.
    tesvar::modules::keywords::add_coerce_value(m, keywords, converters);
    make_calculation_class(m, dataclasses, keywords);
}
