"""Results show themselves in a notebook as HTML tables of estimates with
errors: the numbers in the table are the result's own estimates, a warning is
shown and escaped, and a tempering run has one row per rung."""

from html.parser import HTMLParser

import numpy as np
import pytest

import mvl
from mvl.analysis import format_with_error
from mvl.results import DERIVED, OBSERVABLES


class Cells(HTMLParser):
    """The text of every table cell and paragraph, in order."""

    def __init__(self, html):
        super().__init__()
        self.rows, self.paragraphs, self._in = [], [], None
        self.feed(html)

    def handle_starttag(self, tag, attrs):
        if tag == "tr":
            self.rows.append([])
        if tag in ("td", "th", "p"):
            self._in = tag

    def handle_endtag(self, tag):
        self._in = None if tag == self._in else self._in

    def handle_data(self, data):
        if self._in in ("td", "th"):
            self.rows[-1].append(data)
        elif self._in == "p":
            self.paragraphs.append(data)


@pytest.fixture(scope="module")
def chain():
    return mvl.run_chain(1, 0, 4, -2.0, 1.0, thermalization=100, sweeps=2000, measure_every=5, seed=11, progress=False)


def test_chain_table_holds_each_estimate_of_the_result(chain):
    rows = Cells(chain._repr_html_()).rows
    assert rows[0] == ["observable", "estimate", "tau_int"]
    table = {row[0]: row[1:] for row in rows[1:]}
    assert list(table) == [*OBSERVABLES.values(), *DERIVED.values()]
    for name, label in {**OBSERVABLES, **DERIVED}.items():
        est = chain.estimate(name)
        assert table[label][0] == format_with_error(est.mean, est.error)
        assert table[label][1:] == ([] if np.isnan(est.tau_int) else [f"{est.tau_int:.3g}"])


def test_warnings_are_shown_escaped(chain):
    import dataclasses

    warned = dataclasses.replace(chain, warnings=("frozen chain: <Tr D^2> & friends",))
    html = warned._repr_html_()
    assert "&lt;Tr D^2&gt; &amp; friends" in html
    assert "".join(Cells(html).paragraphs) == "warning: frozen chain: <Tr D^2> & friends"


def test_tempering_table_has_a_row_per_rung_and_reweighted_peaks():
    ladder = np.linspace(-3.6, -3.0, 4)
    t = mvl.run_tempering(1, 0, 4, ladder, 1.0, thermalization=100, sweeps=1000, measure_every=5, seed=2,
                          progress=False)
    rows = Cells(t._repr_html_()).rows[1:]
    assert [float(row[1]) for row in rows] == pytest.approx(t.ladder, abs=5e-5)
    for row, rung in zip(rows, t.chains):
        est = rung.estimate("trace_d2")
        assert row[2] == format_with_error(est.mean, est.error)
    assert [row[-1] for row in rows[:-1]] == [f"{a:.2f}" for a in t.swap_acceptance]

    curve = mvl.reweight(t)
    peaks = Cells(curve._repr_html_()).rows[1:]
    assert len(peaks) == len(curve.peaks)
    for row, peak in zip(peaks, curve.peaks):
        assert row[1] == format_with_error(peak.g2.mean, peak.g2.error)
