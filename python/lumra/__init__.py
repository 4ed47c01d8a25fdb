"""lumra: GMM-HMM acoustic-model training and forced alignment of speech.

The native core lives in the extension module ``lumra._lumra``; this package
re-exports its public names.
"""

from ._lumra import (AlignSummary, Alignment, LumraError, Model, Phone, Word, __version__, import_mfa, main, serve,
                     train)

__all__ = ["AlignSummary", "Alignment", "LumraError", "Model", "Phone", "Word", "__version__", "import_mfa", "main",
           "serve", "train"]
