"""How results show themselves in a notebook: small HTML tables of estimates
with their errors, built without any dependency beyond the standard library."""

from __future__ import annotations

import html
import math
from collections.abc import Iterable, Sequence

from ..analysis import Estimate, format_with_error

__all__ = ["estimate_cells", "html_table"]


def estimate_cells(estimate: Estimate) -> tuple[str, str]:
    """The cells 'mean ± error' and tau_int (blank for a jackknife estimate)."""
    tau = "" if math.isnan(estimate.tau_int) else f"{estimate.tau_int:.3g}"
    return format_with_error(estimate.mean, estimate.error), tau


def _cell(tag: str, value: object) -> str:
    return f"<{tag}>{html.escape(str(value))}</{tag}>"


def html_table(header: Sequence[str], rows: Iterable[Sequence[object]], *, caption: str = "",
               notes: Sequence[str] = ()) -> str:
    """An HTML table with a caption above and notes (warnings) below, every
    cell escaped."""
    parts = ["<table>"]
    if caption:
        parts.append(_cell("caption", caption))
    parts.append("<thead><tr>" + "".join(_cell("th", h) for h in header) + "</tr></thead><tbody>")
    parts.extend("<tr>" + "".join(_cell("td", v) for v in row) + "</tr>" for row in rows)
    parts.append("</tbody></table>")
    parts.extend(f"<p><strong>warning:</strong> {html.escape(note)}</p>" for note in notes)
    return "".join(parts)
