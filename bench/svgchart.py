"""A self-contained SVG bar chart: one panel per group, one horizontal bar per
series, each panel on its own scale so that small and large pairs both read."""

from xml.sax.saxutils import escape

PALETTE = ["#1b6ca8", "#5fa8d3", "#e07a1f", "#7a9e3a", "#a05195", "#777777"]


def _human(n):
    for unit, size in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if n >= size:
            return "%.2f %s" % (n / size, unit)
    return "%d B" % n


def bar_chart(title, series, groups, width=1100):
    """series: names of the bars; groups: [(group name, [value per series])] or
    [(group name, [value per series], [note per series or None])]."""
    label_w, value_w, bar_h, gap, panel_gap = 150, 520, 20, 6, 34
    bar_area = width - label_w - value_w - 20
    top = 50
    height = top + len(groups) * (len(series) * (bar_h + gap) + panel_gap) + 40
    out = [
        '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
        'viewBox="0 0 %d %d" font-family="sans-serif" font-size="13">' % (width, height, width, height),
        '<rect width="100%" height="100%" fill="white"/>',
        '<text x="%d" y="28" font-size="17" font-weight="bold">%s</text>' % (10, escape(title)),
    ]
    y = top
    for group in groups:
        name, values = group[0], group[1]
        notes = group[2] if len(group) > 2 else [None] * len(values)
        peak = max(values) or 1
        smallest = min(values)
        out.append('<text x="10" y="%d" font-weight="bold">%s</text>' % (y + 4, escape(name)))
        y += 14
        for i, (label, value, note) in enumerate(zip(series, values, notes)):
            w = max(1.0, bar_area * value / peak)
            colour = PALETTE[i % len(PALETTE)]
            out.append('<text x="%d" y="%d" text-anchor="end">%s</text>' % (label_w - 8, y + bar_h - 5, escape(label)))
            out.append('<rect x="%d" y="%d" width="%.1f" height="%d" fill="%s"><title>%s: %d bytes</title></rect>'
                       % (label_w, y, w, bar_h, colour, escape(label), value))
            mark = " (smallest)" if value == smallest else ""
            if note:
                mark += " " + note
            out.append('<text x="%.1f" y="%d">%s%s</text>' % (label_w + w + 6, y + bar_h - 5,
                                                            "{:,} B".format(value) + (" = " + _human(value) if value >= 1000 else ""), mark))
            y += bar_h + gap
        y += panel_gap - gap
    out.append('<text x="10" y="%d" fill="#555">Bytes per tool, summed over the changed files of each pair; '
               'each panel has its own scale.</text>' % (height - 14))
    out.append("</svg>")
    return "\n".join(out) + "\n"
