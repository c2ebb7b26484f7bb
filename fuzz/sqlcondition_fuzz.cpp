// Reads arbitrary text as an SQL search condition and as an SQL
// calculation, and what reads is prepared against a record of several
// column types, evaluated or computed on it and printed both ways.
// Refusals are engine errors; nothing else may escape, and nothing may
// crash or read outside the input.
//
// Seeds: fuzz/corpus/sqlcondition; dictionary: fuzz/sqlcondition_fuzz.dict
// (keywords, function and type names).
//
// Input: byte 0 chooses local formats (bit 0), ODBC mode (bit 1), ignoring
// case (bit 2) and jokers (bit 3); bytes 1..16 fill the record; the rest is
// the text, one character per byte (bytes 0xF0 and above start a character
// of two bytes, so that wide characters occur).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/TdbSqlCalculation.h"
#include "engine/sql/TdbSqlCondition.h"
#include "engine/sql/TdbSqlParser.h"
#include "engine/storage/TdbCommon.h"
#include "engine/types/TdbDefinitions.h"

using namespace tdb;

namespace {

struct Table {
  TTdbColumnDefs Columns;
  std::vector<uint8_t> Record;
  Table() {
    Columns.Add(CreateColumnDef(u"a", TTdbDataType::GetDataType(tctLongInt, true, 6), cdoNullable));
    Columns.Add(CreateColumnDef(u"f", TTdbDataType::GetDataType(tctFloat, true, 6), cdoNullable));
    Columns.Add(CreateStringColumnDef(u"s", tctString, 6, true, u"", 6, cdoNullable));
    Columns.Add(CreateColumnDef(u"d", TTdbDataType::GetDateTimeType(tctDate, true, 4, false, 6),
                                cdoNullable));
    Columns.Add(CreateColumnDef(u"b", TTdbDataType::GetDataType(tctBoolean, true, 6), cdoNullable));
    // Times, time stamps and wide texts for the function library.
    Columns.Add(CreateColumnDef(u"tm", TTdbDataType::GetDataType(tctTime, true, 6), cdoNullable));
    Columns.Add(
        CreateColumnDef(u"dt", TTdbDataType::GetDataType(tctDateTime, true, 6), cdoNullable));
    Columns.Add(CreateStringColumnDef(u"w", tctWideString, 4, true, u"", 6, cdoNullable));
    Record.assign(static_cast<size_t>(Columns.GetRecordSize()), 0);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 17) return 0;
  static Table t;
  const uint8_t flags = Data[0];
  for (size_t i = 0; i < t.Record.size(); ++i) t.Record[i] = Data[1 + i % 16];
  std::u16string text;
  for (size_t i = 17; i < Size; ++i) {
    if (Data[i] >= 0xF0 && i + 1 < Size) {
      text += static_cast<char16_t>((Data[i] << 8) | Data[i + 1]);
      ++i;
    } else {
      text += static_cast<char16_t>(Data[i]);
    }
  }
  TSqlParser p;
  p.FStatementText = text;
  p.FAllowLocalFormats = flags & 1;
  p.FIsOdbcCompatible = (flags & 2) != 0;
  try {
    p.ParseCondition();
  } catch (const ESqlParser&) {
  }

  auto ctx = std::make_shared<TTdbConditionContext>();
  auto src = std::make_unique<TTdbConditionSource>();
  src->RltnIdx = 1;
  src->Name = u"t";
  src->Columns = &t.Columns;
  src->CurrentRecord = [] { return t.Record.data(); };
  src->NextRecordId = [] { return static_cast<int32_t>(t.Record[0]) - 1; };
  ctx->Add(std::move(src));
  uint32_t options = 0;
  if (flags & 1) options |= tpoLocalFormats;
  if (flags & 4) options |= tpoCaseInsensitive;
  if (flags & 8) options |= tpoUseJokers;
  TTdbSqlCondition c(ctx, text);
  try {
    c.Prepare(1, options);
    c.EvaluateTruth();
    if (c.SearchCondition()) {
      const std::u16string sql = c.SearchCondition()->GetSqlText();
      c.SearchCondition()->Clone()->IsSyntacticallyEqual(*c.SearchCondition());
      c.SearchCondition()->GetEasyText();
      TTdbSqlCondition again(ctx, sql);
      try {
        again.Prepare(1, options & ~uint32_t{tpoLocalFormats});
      } catch (const ETdbEngine&) {
      }
    }
  } catch (const ETdbEngine&) {
  }

  // The same text as a calculation, computed on the record and as text.
  TSqlParser e;
  e.FStatementText = text;
  e.FAllowLocalFormats = flags & 1;
  e.FIsOdbcCompatible = (flags & 2) != 0;
  try {
    e.InitParsing();
    e.ParseExpression();
    e.ParseEnd();
  } catch (const ESqlParser&) {
  }
  try {
    e.ParseParameter();
  } catch (const ESqlParser&) {
  }
  TTdbSqlIndexCompiler compiler(ctx);
  try {
    std::unique_ptr<TTdbCalculation> calc = compiler.Compile(text, 6, tesTdbSQL);
    calc->Prepare(1, options & ~uint32_t{tpoLocalFormats});
    TTdbDataValue v;
    calc->Calculate(1, t.Record.data(), v);
    if (const TTdbDataType* fitted = FitIndexResultType(calc->GetResultType(), 6)) {
      TTdbDataValue out;
      fitted->ConvertFrom(out, v, *calc->GetResultType(), true);
    }
    auto* sql = static_cast<TTdbSqlCalculation*>(calc.get());
    std::unique_ptr<TTdbCalculation> again =
        compiler.Compile(sql->Expression()->GetSqlText(), 6, tesTdbSQL);
    again->Prepare(1, 0);
    again->IsSame(*calc);
    sql->Expression()->GetEasyText();
  } catch (const ETdbEngine&) {
  }
  return 0;
}
