// twctl help text: one block per command, in the order of the command table.
#include "bin/twctl/usage.hpp"

namespace tw::cli {

// Returns the same string on every call. It is built on the first call, and C++ guarantees that
// this initialisation runs once even with several threads; later calls cost no copy. The text is
// only shown to the user: editing an option or a limit here does not change what a command
// accepts. When a command's options, defaults or ranges change, its block must be edited by hand,
// and a new command also needs its name in command_names at the matching position.
const std::string& usage_text() {
  // A raw literal: line breaks, quotes and backslashes appear in the output exactly as typed, and
  // only the sequence )TXT" ends it, so ordinary parentheses are fine. The text starts right after
  // the opening parenthesis to avoid a blank first line, and it ends with a newline. Command names
  // are indented by two spaces, and descriptions or continuation lines are padded by hand. Align
  // by visible characters, not bytes, since Cyrillic letters take two bytes each in UTF-8. Square
  // brackets mark optional parts, "|" separates alternatives.
  static const std::string text = R"TXT(twctl — headless-интерфейс узла tarnwick v0.1

Использование: twctl <команда> [--опция значение]… [--data-dir DIR]

Команды:
  identity-status                          показать состояние keystore и ключей
  identity-create  --password PW [--label L]  сгенерировать secp256k1-ключ и keystore
  identity-import  --secret NSEC --password PW [--label L]
                                           восстановить ключ из nsec/hex в новый keystore
  identity-nsec    --password PW           расшифровать и показать nsec (бэкап)
  profile-get                              карточка соискателя (JSON)
  profile-set      [--headline S] [--about S] [--roles S] [--skills S] [--location S]
                   [--salary S] [--remote true|false] [--experience-years N]
                   [--education S] [--employment S] [--schedule S] [--relocation true|false]
                   [--languages S] [--extras S]
                                           сохранить карточку СОИСКАТЕЛЯ (без указанных
                                           флагов значения сохраняются прежними)
  company-get                                карточка компании (работодатель)
  company-set      [--name S] [--legal-name S] [--industry S] [--about S] [--website S]
                   [--domain S] [--inn 10|12 цифр] [--size 1-10|11-50|51-200|201-1000|1000+]
                   [--cities S] [--format S] [--directions S] [--benefits S]
                   [--salary-range S] [--remote true|false]
                                           сохранить карточку КОМПАНИИ (ИНН проверяется
                                           по контрольной сумме)
  profile-publish  --password PW [--no-merge]  подписать профиль и опубликовать в релеи
                                           (с записью); по умолчанию сначала сливает поля
                                           с опубликованной версией; --no-merge — без слияния
  profile-fetch    [--password PW]         прочитать свой профиль из релеев и проверить подписи
  cards-merge      [--dry-run] [--prefer remote|local] [--password PW]
                                           построчное слияние локальных карточек с опубликованным
                                           kind 0 (без публикации); --dry-run — только показать
  cards-fill       [--overwrite] [--remote] [--password PW]
                                           заполнить локальные карточки из своего
                                           опубликованного kind 0 (вход с другого устройства);
                                           без --overwrite уже заполненные не перезаписываются;
                                           --remote — брать событие из релеев, а не из кэша
  cards-delete     --side worker|company|both [--no-kind5] [--reason S]
                                           удалить карточку: локальные строки + индекс,
                                           заменяющий kind 0 без удалённой секции и
                                           NIP-09 kind 5 на прежнее событие (--no-kind5 — без него)
  cards-sync       [--password PW]         синхронизировать публичные карточки (kind 0),
                                           модерацию (30078) и квалификации (30081);
                                           --password у чтений — для релеев с авторизацией NIP-42
  profiles-stats                           счётчики индекса: карточки, модерация, квалификации
  cards-search     [--query S] [--remote] [--location S] [--limit N]
                   [--qualification S] [--qualified] [--trusted-issuers]
                   [--side worker|employer|any]
                                           локальный поиск по карточкам (FTS5);
                                           --side — сторона (по умолчанию worker);
                                           --qualification — текст по квалификациям,
                                           --qualified — только с активными квалификациями,
                                           --trusted-issuers — только от доверенных издателей
  cards-detail     --pubkey HEX            одна карточка целиком (JSON события + поля)
  cards-pause      --side worker|company|both --password PW [--no-kind5] [--reason S]
                                           пауза: карточка уходит из публикации, но остаётся
                                           локально (kind 0 без секции + NIP-09); вернуть — cards-resume
  cards-resume     --side worker|company|both --password PW
                                           вернуть карточку из паузы: опубликовать снова
  cards-paused                               что сейчас на паузе
  cards-export     --password PW [--path FILE] [--hint S]
                                           экспорт карточек в зашифрованный файл (по умолчанию —
                                           в каталог данных, имя tarnwick-cards-<npub8>-<дата>.zarerud.json)
  cards-import     --password PW --path FILE [--overwrite]
                                           импорт карточек из файла (ничего не публикует;
                                           без --overwrite заполняет только пустые карточки)
  cards-bundle-info --path FILE            заголовок файла без пароля: чей, когда, что внутри
  cards-hide       --pubkey HEX [--days N] [--reason S]
                                           скрыть чужую карточку из локального поиска
                                           (--days — временно; без него — до возврата)
  cards-unhide     --pubkey HEX            вернуть карточку в поиск
  cards-hidden     [--clear]               список скрытых карточек; --clear — снять все
  rating-set       --password PW --subject NPUB|HEX --rating N [--note S] [--order S]
                   [--publish] [--pow-bits N] [--reveal-after S]
                                           оценить исполнителя (kind 30083): 1..5; без --publish —
                                           подписать локально, с --publish — отправить в релеи
  rating-list      [--subject NPUB|HEX]    оценки из индекса (свои и чужие)
  rating-summary   --subject NPUB|HEX      рейтинг исполнителя и вклад в выдачу
  rating-pending                           обязательства, ждущие срока раскрытия
  rating-reveal    --password PW [--pow-bits N]
                                           раскрыть оценки, у которых наступил срок
  quals-list       [--subject NPUB|HEX]    квалификации из локального индекса
  quals-issue      --password PW --subject NPUB|HEX --title S [--type T]
                   [--issuer-name S] [--domain S] [--tags a,b] [--valid-days N]
                   [--slug S] [--status S] [--sd] [--claim k=v;k2=v2] [--vc-out FILE]
                   [--did-web DOMAIN] [--publish] [--pow-bits N]
                                           выпустить квалификацию (kind 30081); --sd — ещё и
                                           SD-JWT-удостоверение для субъекта; без --publish —
                                           только подписать
  quals-trust-add  --pubkey NPUB|HEX [--name S]
                                           добавить доверенного издателя
  quals-trust-remove --pubkey NPUB|HEX     убрать издателя из доверенных
  quals-trust-list                         список доверенных издателей
  vc-list          --password PW           SD-JWT-удостоверения среди файлов пакета
  vc-present       --password PW --id FILE_ID | --file FILE [--claims a,b]
                   [--aud S] [--nonce S] [--out FILE]
                                           предъявление: раскрыть выбранные поля
                                           и подписать key-binding JWT
  vc-verify        --path FILE [--issuer DID|HEX] [--holder HEX] [--aud S]
                   [--nonce S] [--offline] [--require-fact] [--require-status]
                   [--require-did-web]
                                           проверить предъявление: подписи, сроки,
                                           статус отзыва и публичный факт в индексе
  event-publish    --password PW --kind N [--content S] [--tags a=b;c=d]
                   [--pay HASH:PREIMAGE] [--pow-bits N]
                                           подписать и опубликовать произвольное событие;
                                           --tags — пары через «;», --pay — метка
                                           [tarnwick-pay, hash, preimage] (pay-to-relay)
  quals-status-set --password PW [--revoke SLOT] [--restore SLOT] [--init]
                   [--publish] [--pow-bits N]
                                           обновить свой status-лист (kind 30082):
                                           отозвать или вернуть удостоверение;
                                           --init — очистить список
  card-picture     --pubkey HEX [--out FILE]
                                           миниатюра карточки: ссылка/кэш, data:URL или файл
  pictures-gc      [--dry-run] [--min-age-sec N] [--auto]
                                           сборка мусора кэша миниатюр (картинки без ссылок);
                                           --auto — не чаще раза в сутки (для таймера/cron)
  chunks-gc        [--dry-run] [--min-age-sec N] [--auto]
                                           сборка мусора кэша чанков (чанки без ссылок);
                                           --auto — не чаще раза в сутки (для таймера/cron)
  workers-set      [--upload N] [--download N]
                                           число потоков загрузки и скачивания чанков
  workers-get                              текущее число потоков загрузки и скачивания
  rate-set         --kbps N                ограничение скорости передачи чанков
                                           (по умолчанию 250, не больше 100000)
  rate-get                                 текущее ограничение скорости передачи
  relay-timeout-set --fast MS [--slow MS] ступени опроса релеев: быстрая и «доборная»
                                           (500..30000 мс; по умолчанию 4000/3000)
  relay-timeout-get                       текущие ступени опроса релеев
  workers-preset   --name economy|normal|fast [--only upload|download]
                                           готовый набор потоков: экономно 1/2,
                                           обычно 3/6, быстро 6/12 (загрузка/скачивание)
  workers-auto     [--password PW] [--probe-kb N] [--apply]
                                           замерить канал до хранилища и подобрать
                                           число потоков; --apply — сохранить
  pack-rotate      --password PW [--scope a,b] [--files]
                                           новые ключи пакета (и файлов); выданные
                                           доступы отзываются
  s3-presign-refresh [--secs N] [--password PW] [--creds-file FILE]
                   [--access-key K --secret-key S]
                                           перевыпустить presigned-ссылки на чанки в S3
                                           (ключи: опции, файл 600 или TARNWICK_S3_*)
  ipfs-gc          [--password PW] [--dry-run] [--repo-gc] [--token T]
                   [--token-file FILE]
                                           снять pin с чанков без ссылок в IPFS
                                           (токен: опция, файл 600 или TARNWICK_IPFS_TOKEN*)
  pack-status                              состояние приватного пакета
  pack-set         --password PW [--summary S] [--experience S]
                   [--education S] [--projects S] [--files S]
                                           сохранить секции приватного пакета
                                           (шифруются; --files — заметка к файлам)
  pack-load        --password PW           расшифровать и показать секции пакета
  pack-export      --out FILE              скопировать файл пакета (зашифрованный)
  file-add         --password PW --path FILE [--name S] [--mime TYPE]
                                           зашифровать файл в пакет (чанки в локальном кэше)
  file-list        [--password PW]         файлы пакета; без пароля — локальное зеркало
  file-remove      --password PW --file ID
                                           удалить файл из пакета
  file-export      --password PW --file ID --out FILE
                                           расшифровать файл из кэша чанков
  blob-set         --password PW --kind local|s3|http|ipfs [--dir DIR]
                   [--endpoint URL] [--region R] [--bucket B] [--prefix P]
                   [--access-key K] [--secret-key S] [--path-style true|false]
                   [--presign] [--no-presign] [--presign-secs N] [--base URL]
                   [--api URL] [--gateway URL] [--token T] [--no-pin] [--proxy URL]
                                           настроить хранилище шифротекста (секреты
                                           хранятся зашифрованными ключом узла)
  blob-status      [--password PW]         настроенное хранилище
  blob-ensure      --password PW           создать папку или бакет хранилища
  files-upload     --password PW           выгрузить чанки файлов в хранилище
  files-fetch      --password PW --grant ID --out DIR [--pack-file FILE]
                                           скачать и расшифровать файлы по доступу
  photo-set        --password PW --path FILE
                                           фото пакета и публичная миниатюра
  photo-get        --password PW [--out FILE]
                                           расшифровать фото пакета
  photo-remove     --password PW           удалить фото пакета
  photo-thumb      [--on] [--off] [--data-url] [--out FILE]
                                           публичная миниатюра карточки; --on/--off —
                                           публиковать её с карточкой или нет
  chat-send        --password PW --peer NPUB|HEX --text S [--ttl-days N]
                                           отправить личное сообщение (gift wrap)
  chat-ttl         [--days N]              срок хранения исходящих сообщений (7..365 дней)
  chat-fetch       --password PW           прочитать входящие сообщения из релеев
  chat-list        [--peer NPUB|HEX]       локальный журнал сообщений
  chat-conversations                       список диалогов
  chat-read        --peer NPUB|HEX         отметить сообщения собеседника прочитанными
  chat-watch       --password PW [--seconds N] [--relays U1,U2,…]
                                           живая подписка: строка JSON на каждое событие
  request-access   --password PW --peer HEX [--scope a,b] [--purpose S]
                   [--ttl-days N]
                                           запросить доступ к приватному пакету кандидата
  requests-fetch   [--password PW]         прочитать входящие заявки на доступ
  requests-list                            заявки на доступ из журнала
  request-approve  --password PW --request ID [--scope a,b]
                   [--files ID[:N|:A-B],…] [--ttl-days N]
                                           одобрить заявку и выдать доступ
  request-deny     --request ID            отклонить заявку
  requests-outgoing                        исходящие заявки работодателя
  role-get                                 текущая роль интерфейса и прогресс мастера
  role-set         --role worker|employer|both
                                           выбрать интерфейс: работник, работодатель
                                           или обе стороны (синонимы: исполнитель,
                                           соискатель / заказчик, наниматель / оба)
  wizard-set       [--step N] [--role R] [--done true|false]
                                           прогресс мастера первого запуска
                                           (шаг 0..6; --done true закрывает мастер)
  readiness        [--role worker|employer|both]
                                           чек-лист готовности узла: ключ, карточка,
                                           релеи, публикация, пакет, индекс, заявки
  grants-fetch     [--password PW]         прочитать доступы, выданные нам
  grants-list                              журнал доступов: выданные и полученные
  grant-open       --password PW --grant ID [--pack-file FILE]
                                           расшифровать секции, которые открывает доступ
  ai-test          [--prompt S]            проверка ключа/модели ИИ (OpenRouter)
  ai-search        --query S               ИИ-подбор: модель строит фильтры, поиск локальный
  ai-improve                               ИИ-предложение по своей карточке (JSON)
  relays-list                              список релеев из локальной базы
  relays-replace   --url U1,U2,… [--lane public|private] | --lane X --clear
                                           заменить список релеев (чтение+запись; lane:
                                           public — публичный слой, private — только gift wrap);
                                           --clear — очистить полосу (например, убрать дефолтные)

Каталог данных: --data-dir DIR, переменная TW_DATA_DIR или
                $XDG_DATA_HOME/ruz.izazover.evov (по умолчанию ~/.local/share/ruz.izazover.evov)
)TXT";
  // The reference stays valid until static objects are destroyed at exit, so callers may keep it
  // without copying; being const, it cannot be changed through them.
  return text;
}

// Gives the command names as plain data, without handlers or options, so adding a string here does
// not by itself make a command run. Names carry no leading dashes, because a command is the bare
// word on the command line. The vector is built once on the first call and shared by reference
// afterwards. It is not derived from the help text: the two are separate literals that have to be
// edited together.
const std::vector<std::string>& command_names() {
  // The order follows the blocks of usage_text from identity-status to relays-replace, and each
  // name occurs once. Insert a new name at the same place as its help block, not at the end by
  // default. Spelling must match the help exactly, since near pairs are different commands:
  // cards-pause and cards-paused, or request-approve beside requests-list.
  static const std::vector<std::string> names = {
      "identity-status", "identity-create", "identity-import", "identity-nsec",
      "profile-get", "profile-set", "company-get", "company-set",
      "profile-publish", "profile-fetch", "cards-merge", "cards-fill",
      "cards-delete", "cards-sync", "profiles-stats", "cards-search",
      "cards-detail", "cards-pause", "cards-resume", "cards-paused",
      "cards-export", "cards-import", "cards-bundle-info", "cards-hide",
      "cards-unhide", "cards-hidden", "rating-set", "rating-list",
      "rating-summary", "rating-pending", "rating-reveal", "quals-list",
      "quals-issue", "quals-trust-add", "quals-trust-remove", "quals-trust-list",
      "vc-list", "vc-present", "vc-verify", "event-publish",
      "quals-status-set", "card-picture", "pictures-gc", "chunks-gc",
      "workers-set", "workers-get", "rate-set", "rate-get",
      "relay-timeout-set", "relay-timeout-get", "workers-preset", "workers-auto",
      "pack-rotate", "s3-presign-refresh", "ipfs-gc", "pack-status",
      "pack-set", "pack-load", "pack-export", "file-add",
      "file-list", "file-remove", "file-export", "blob-set",
      "blob-status", "blob-ensure", "files-upload", "files-fetch",
      "photo-set", "photo-get", "photo-remove", "photo-thumb",
      "chat-send", "chat-ttl", "chat-fetch", "chat-list",
      "chat-conversations", "chat-read", "chat-watch", "request-access",
      "requests-fetch", "requests-list", "request-approve", "request-deny",
      "requests-outgoing", "role-get", "role-set", "wizard-set",
      "readiness", "grants-fetch", "grants-list", "grant-open",
      "ai-test", "ai-search", "ai-improve", "relays-list",
      "relays-replace",
  };
  // Hands out the shared list as const, so callers can iterate over it or hold the reference but
  // must copy it to sort or filter.
  return names;
}

}  // namespace tw::cli
