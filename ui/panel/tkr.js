'use strict';
// TKR: the panel's template runtime. A template is bound once; each update writes only
// the texts and attributes that changed, so elements (and a drag on them) survive renders.
//   {{a.b.c}}                 a hole, in any attribute value or text
//   <sc-for list="{{x}}" as="y">  its content once per item of x, the item named y
//   <sc-if value="{{x}}">      its content while x is truthy
//   onClick="{{f}}"            binds a handler; the attribute leaves the live DOM
// A render with a values object updates everything; render.part(vals) updates only what
// names one of vals' own keys (texts and attributes with a hole that does, lists and
// conditions whose value does), looking any other name up in the last whole values: a frame
// that moves only the scroller writes only the scroller.
const TKR = (function () {
  const HOLE = /\{\{\s*([^}]*?)\s*\}\}/g;

  // Splits a text into literal pieces and holes (arrays of names).
  function parse(text) {
    const parts = [];
    let at = 0;
    let m;
    HOLE.lastIndex = 0;
    while ((m = HOLE.exec(text)) !== null) {
      if (m.index > at) parts.push(text.slice(at, m.index));
      parts.push(m[1] === '' ? [] : m[1].split('.'));
      at = m.index + m[0].length;
    }
    if (at < text.length) parts.push(text.slice(at));
    return parts;
  }

  function holePath(text) {
    const parts = parse(text);
    return parts.length === 1 && Array.isArray(parts[0]) ? parts[0] : null;
  }

  // The innermost scope that owns the first name wins; the rest index into it.
  function lookup(scope, path) {
    if (!path || path.length === 0) return undefined;
    for (let s = scope; s; s = s.parent) {
      const v = s.vals;
      if (v !== null && typeof v === 'object' && Object.prototype.hasOwnProperty.call(v, path[0])) {
        let x = v[path[0]];
        for (let i = 1; i < path.length; i++) {
          if (x === null || x === undefined) return x;
          x = x[path[i]];
        }
        return x;
      }
    }
    return undefined;
  }

  function show(v) {
    return v === null || v === undefined || v === false ? '' : String(v);
  }

  function join(parts, scope) {
    if (parts.length === 1) return Array.isArray(parts[0]) ? show(lookup(scope, parts[0])) : parts[0];
    let s = '';
    for (const p of parts) s += Array.isArray(p) ? show(lookup(scope, p)) : p;
    return s;
  }

  // The first names of a text's holes.
  function rootsOf(parts) {
    const out = [];
    for (const p of parts) if (Array.isArray(p)) out.push(p.length ? p[0] : '');
    return out;
  }
  function owns(vals, name) { return Object.prototype.hasOwnProperty.call(vals, name); }

  function listen(el, event) {
    if (!el.__tkrOn) el.__tkrOn = Object.create(null);
    if (event in el.__tkrOn) return;
    el.__tkrOn[event] = undefined;
    el.addEventListener(event, function (e) {
      const h = el.__tkrOn[event];
      if (typeof h === 'function') h.call(el, e);
    });
  }

  // Records the bindings of node and everything below it, depth first, in document order.
  function bind(node, out) {
    if (node.nodeType === 3) {
      if (node.data.indexOf('{{') >= 0) {
        const parts = parse(node.data);
        out.push({ kind: 'text', node: node, parts: parts, roots: rootsOf(parts), last: null });
      }
      return;
    }
    if (node.nodeType !== 1 && node.nodeType !== 11) return;
    if (node.nodeType === 1) {
      const tag = node.localName;
      if (tag === 'sc-for' || tag === 'sc-if') {
        const anchor = document.createComment(tag);
        const pattern = document.createDocumentFragment();
        while (node.firstChild) pattern.appendChild(node.firstChild);
        node.parentNode.replaceChild(anchor, node);
        if (tag === 'sc-for') {
          out.push({ kind: 'list', anchor: anchor, pattern: pattern,
            path: holePath(node.getAttribute('list') || '') || [], as: node.getAttribute('as') || 'item', inst: [] });
        } else {
          out.push({ kind: 'cond', anchor: anchor, pattern: pattern,
            path: holePath(node.getAttribute('value') || '') || [], inst: null });
        }
        return;
      }
      for (const a of Array.from(node.attributes)) {
        if (a.value.indexOf('{{') < 0) continue;
        const name = a.name.toLowerCase();
        if (name.startsWith('on')) {
          const event = name.slice(2);
          node.removeAttribute(a.name);
          listen(node, event);
          const path = holePath(a.value);
          if (path) out.push({ kind: 'handler', el: node, event: event, path: path });
        } else {
          const parts = parse(a.value);
          out.push({ kind: 'attr', el: node, name: a.name, parts: parts, roots: rootsOf(parts), last: null });
        }
      }
    }
    for (const child of Array.from(node.childNodes)) bind(child, out);
  }

  // A fresh copy of a list's or condition's content, bound and placed before its anchor.
  function instantiate(b) {
    const frag = document.importNode(b.pattern, true);
    const bindings = [];
    bind(frag, bindings);
    const nodes = Array.from(frag.childNodes);
    b.anchor.parentNode.insertBefore(frag, b.anchor);
    return { nodes: nodes, bindings: bindings };
  }

  // Drops nested instances first (their nodes stand beside ours), then our own nodes.
  function drop(inst) {
    for (const b of inst.bindings) {
      if (b.kind === 'list') {
        while (b.inst.length) drop(b.inst.pop());
      } else if (b.kind === 'cond' && b.inst) {
        drop(b.inst);
        b.inst = null;
      }
    }
    for (const n of inst.nodes) if (n.parentNode) n.parentNode.removeChild(n);
  }

  function apply(b, scope) {
    switch (b.kind) {
      case 'text': {
        const t = join(b.parts, scope);
        if (t !== b.last) { b.node.data = t; b.last = t; }
        break;
      }
      case 'attr': {
        const t = join(b.parts, scope);
        if (t !== b.last) {
          if (b.name === 'style') b.el.style.cssText = t;
          else b.el.setAttribute(b.name, t);
          b.last = t;
        }
        break;
      }
      case 'handler':
        b.el.__tkrOn[b.event] = lookup(scope, b.path);
        break;
      case 'list': {
        const v = lookup(scope, b.path);
        const items = Array.isArray(v) ? v : [];
        while (b.inst.length > items.length) drop(b.inst.pop());
        while (b.inst.length < items.length) b.inst.push(instantiate(b));
        for (let i = 0; i < items.length; i++) {
          const vals = {};
          vals[b.as] = items[i];
          update(b.inst[i].bindings, { vals: vals, parent: scope });
        }
        break;
      }
      case 'cond': {
        const on = !!lookup(scope, b.path);
        if (on && !b.inst) b.inst = instantiate(b);
        else if (!on && b.inst) { drop(b.inst); b.inst = null; }
        if (b.inst) update(b.inst.bindings, scope);
        break;
      }
    }
  }

  function update(bindings, scope) {
    for (const b of bindings) apply(b, scope);
  }

  // Only the bindings that name vals' own keys; conditions that stay are looked into.
  function updatePart(bindings, scope, vals) {
    for (const b of bindings) {
      if (b.kind === 'text' || b.kind === 'attr') {
        for (const r of b.roots) if (owns(vals, r)) { apply(b, scope); break; }
      } else if (b.kind === 'list' || b.kind === 'cond') {
        if (b.path.length && owns(vals, b.path[0])) apply(b, scope);
        else if (b.kind === 'cond' && b.inst) updatePart(b.inst.bindings, scope, vals);
      }
    }
  }

  // Clones the template once into host (before an end marker) and returns its render function.
  function mount(tpl, host) {
    const frag = document.importNode(tpl.content, true);
    const bindings = [];
    bind(frag, bindings);
    const end = document.createComment('end');
    host.appendChild(end);
    host.insertBefore(frag, end);
    let whole = null;
    const render = function (vals) {
      whole = vals;
      update(bindings, { vals: vals, parent: null });
    };
    render.part = function (vals) {
      // Nothing named: nothing to look at (the frames call this with no news most of the time).
      if (whole === null || Object.keys(vals).length === 0) return;
      updatePart(bindings, { vals: vals, parent: { vals: whole, parent: null } }, vals);
    };
    return render;
  }

  return { mount: mount, lookup: lookup, parse: parse };
})();
